#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/providers/provider_container.h"

namespace zorv::providers {

namespace detail {

template <typename T>
class FactoryElement final : public ValueElement<T> {
public:
    FactoryElement(ProviderContainer& container, const ProviderBase& key,
                   std::function<T(Ref&)> factory)
        : ValueElement<T>(container, key), factory_(std::move(factory)) {}

protected:
    void performBuild(const std::shared_ptr<BuildScope>& scope) override {
        Ref ref(scope);
        this->value_.emplace(factory_(ref));
    }

private:
    std::function<T(Ref&)> factory_;
};

}  // namespace detail

// A value made by a factory from a Ref: the plain provider. The factory may watch other
// providers (it runs again when they change), read them, and register dispose hooks. When the
// value is an object with a lifetime (a shared_ptr to a service), the factory registers its
// teardown with ref.onDispose.
//
//   inline const Provider<bool> isWindowsProvider{"isWindows", [](Ref&) { return false; }};
template <typename T>
class Provider final : public ProviderBase {
public:
    using Value = T;
    using ElementType = detail::FactoryElement<T>;
    using Factory = std::function<T(Ref&)>;
    template <typename Arg>
    using FamilyFactory = std::function<T(Ref&, const Arg&)>;

    Provider(std::string name, Factory factory)
        : ProviderBase(std::move(name)), factory_(std::move(factory)) {}

    Override overrideWith(Factory factory) const {
        return detail::OverrideMaker(*this, std::make_shared<Provider>(name(), std::move(factory)));
    }
    Override overrideWithValue(T value) const {
        return overrideWith([value = std::move(value)](Ref&) { return value; });
    }

    template <typename Arg>
    static Factory bindArgument(FamilyFactory<Arg> factory, Arg arg) {
        return [factory = std::move(factory), arg = std::move(arg)](Ref& ref) {
            return factory(ref, arg);
        };
    }

private:
    std::unique_ptr<detail::ElementBase> createElement(ProviderContainer& container,
                                                       const ProviderBase& key) const override {
        return std::make_unique<ElementType>(container, key, factory_);
    }

    Factory factory_;
};

}  // namespace zorv::providers
