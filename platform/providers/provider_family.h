#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace zorv::providers {

// Providers keyed by an argument: family(arg) is one provider per distinct argument, made on
// first use and kept (stable identity) for the family's lifetime. P is Provider<T>,
// StateProvider<T> or FutureProvider<T>; the factory takes the argument after the Ref. Arg needs
// operator<. Override one member with family(arg).overrideWith(...).
//
//   inline const ProviderFamily<Provider<bool>, Feature> featureEnabledProvider{"featureEnabled",
//       [](Ref& ref, const Feature& feature) { ... }};
template <typename P, typename Arg>
class ProviderFamily {
public:
    using FamilyFactory = typename P::template FamilyFactory<Arg>;

    ProviderFamily(std::string name, FamilyFactory factory)
        : name_(std::move(name)), factory_(std::move(factory)) {}
    ProviderFamily(const ProviderFamily&) = delete;
    ProviderFamily& operator=(const ProviderFamily&) = delete;

    const P& operator()(const Arg& arg) const {
        auto it = members_.find(arg);
        if (it == members_.end()) {
            it = members_.emplace(arg, std::make_unique<P>(name_, P::bindArgument(factory_, arg)))
                     .first;
        }
        return *it->second;
    }

private:
    std::string name_;
    FamilyFactory factory_;
    mutable std::map<Arg, std::unique_ptr<P>> members_;
};

}  // namespace zorv::providers
