#pragma once

#include <concepts>
#include <exception>
#include <optional>
#include <utility>

#include "platform/async/coded_error.h"

namespace zorv::providers {

// The value of an asynchronous provider: loading (its build runs), data, or the error its build
// ended with. A rebuild goes back to loading without keeping the earlier value, so a reader
// that takes "the value or nothing" sees nothing while loading and after an error.
template <typename T>
class AsyncValue {
public:
    enum class Kind { loading, data, error };

    AsyncValue() = default;  // loading

    static AsyncValue loading() { return AsyncValue(); }
    static AsyncValue data(T value) {
        AsyncValue v;
        v.kind_ = Kind::data;
        v.value_.emplace(std::move(value));
        return v;
    }
    static AsyncValue error(std::exception_ptr error) {
        AsyncValue v;
        v.kind_ = Kind::error;
        v.error_ = error;
        return v;
    }

    Kind kind() const { return kind_; }
    bool isLoading() const { return kind_ == Kind::loading; }
    bool hasValue() const { return kind_ == Kind::data; }
    bool hasError() const { return kind_ == Kind::error; }

    // The value when it holds data, else nullptr.
    const T* valueOrNull() const { return value_ ? &*value_ : nullptr; }
    // The value; rethrows the error, or throws CodedError("provider_loading") while loading.
    const T& value() const {
        if (kind_ == Kind::error) std::rethrow_exception(error_);
        if (kind_ == Kind::loading) throw CodedError("provider_loading");
        return *value_;
    }
    std::exception_ptr error() const { return error_; }

    // Errors are equal only when they are the same exception object.
    friend bool operator==(const AsyncValue& a,
                           const AsyncValue& b) requires std::equality_comparable<T> {
        if (a.kind_ != b.kind_) return false;
        if (a.kind_ == Kind::data) return *a.value_ == *b.value_;
        if (a.kind_ == Kind::error) return a.error_ == b.error_;
        return true;
    }

private:
    Kind kind_ = Kind::loading;
    std::optional<T> value_;
    std::exception_ptr error_;
};

}  // namespace zorv::providers
