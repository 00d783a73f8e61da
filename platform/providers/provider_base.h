#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/async/coded_error.h"

namespace zorv::providers {

class ProviderContainer;

namespace detail {
class ElementBase;
}

// Identity and name of one provider declaration. A provider is identified by its address, so
// declarations are long-lived objects that are never copied (typically `inline const` globals
// next to the type they provide); the container keeps per-declaration state.
class ProviderBase {
public:
    explicit ProviderBase(std::string name) : name_(std::move(name)) {}
    virtual ~ProviderBase() = default;
    ProviderBase(const ProviderBase&) = delete;
    ProviderBase& operator=(const ProviderBase&) = delete;

    // Used in error reports only; never part of an error code.
    const std::string& name() const { return name_; }

private:
    friend class ProviderContainer;
    // Makes the container's state for `key` from this declaration's factory. `key` differs from
    // *this when this declaration is the replacement of an override.
    virtual std::unique_ptr<detail::ElementBase> createElement(ProviderContainer& container,
                                                               const ProviderBase& key) const = 0;

    std::string name_;
};

// Replaces a provider's factory in one container (tests, and the start-up wiring). Made by the
// provider's own overrideWith/overrideWithValue, so the replacement always has the same type.
class Override {
public:
    const ProviderBase& target() const { return *target_; }

protected:
    Override(const ProviderBase& target, std::shared_ptr<const ProviderBase> replacement)
        : target_(&target), replacement_(std::move(replacement)) {}

private:
    friend class ProviderContainer;
    const ProviderBase* target_;
    std::shared_ptr<const ProviderBase> replacement_;
};

namespace detail {
// Lets provider declarations build an Override without exposing its constructor to everyone.
struct OverrideMaker : Override {
    OverrideMaker(const ProviderBase& target, std::shared_ptr<const ProviderBase> replacement)
        : Override(target, std::move(replacement)) {}
};
}  // namespace detail

// A provider that (through watch, read or listen during its build) depends on itself. The code
// is fixed; path() names the providers of the loop, for a developer reading a crash report.
class ProviderCycleError : public CodedError {
public:
    explicit ProviderCycleError(std::string path)
        : CodedError("provider_cycle"), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace zorv::providers
