#pragma once
// The two error kinds of the helper. Both carry one fixed snake_case code as their message;
// nothing else about a failure ever leaves the process.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sentrel {

// Failures of the lease and settings layer, the journal stores and the process stores.
class MacProxyLeaseError : public std::runtime_error {
public:
    explicit MacProxyLeaseError(std::string code) : std::runtime_error(code), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// Failures of the wire codec, the listener's start and the client half.
class MacProxyHelperTransportError : public std::runtime_error {
public:
    explicit MacProxyHelperTransportError(std::string code)
        : std::runtime_error(code), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// A JSON document that does not decode as the record it should hold (the reader's own error,
// passed on where a store says so).
class MacProxyDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void failLease(std::string_view code) {
    throw MacProxyLeaseError(std::string(code));
}
[[noreturn]] inline void failTransport(std::string_view code) {
    throw MacProxyHelperTransportError(std::string(code));
}

// The code of a lease error, or `fallback` for any other failure.
std::string leaseCodeOr(const std::exception_ptr& error, const std::string& fallback);

}  // namespace sentrel
