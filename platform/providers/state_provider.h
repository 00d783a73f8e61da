#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/providers/notifier_provider.h"

namespace zorv::providers {

// A settable value: the factory gives the initial value (it may watch other providers, in which
// case a change of theirs starts over from a new initial value). Set it through its holder:
//   container.notifier(lifecycleProvider)->setState(AppLifecycle::paused);
//   container.notifier(counterProvider)->update([](int n) { return n + 1; });
template <typename T>
class StateProvider final : public StateNotifierProvider<StateController<T>> {
    using Base = StateNotifierProvider<StateController<T>>;

public:
    using Initial = std::function<T(Ref&)>;
    template <typename Arg>
    using FamilyFactory = std::function<T(Ref&, const Arg&)>;

    StateProvider(std::string name, Initial initial)
        : Base(std::move(name), wrap(std::move(initial))) {}

    // Starts from `initial` instead (the holder is made as usual).
    Override overrideWith(Initial initial) const {
        return detail::OverrideMaker(
            *this, std::make_shared<StateProvider>(this->name(), std::move(initial)));
    }
    Override overrideWithValue(T initial) const {
        return overrideWith([initial = std::move(initial)](Ref&) { return initial; });
    }

    template <typename Arg>
    static Initial bindArgument(FamilyFactory<Arg> factory, Arg arg) {
        return [factory = std::move(factory), arg = std::move(arg)](Ref& ref) {
            return factory(ref, arg);
        };
    }

private:
    static typename Base::Factory wrap(Initial initial) {
        return [initial = std::move(initial)](Ref& ref) {
            return std::make_shared<StateController<T>>(initial(ref));
        };
    }
};

}  // namespace zorv::providers
