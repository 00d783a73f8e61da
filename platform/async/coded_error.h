#pragma once

#include <stdexcept>
#include <string>

namespace zorv {

// An error whose message is a fixed snake_case code. Free text (server messages, host names,
// OS strings) never goes into the code; callers that need details carry them in their own fields.
class CodedError : public std::runtime_error {
public:
    explicit CodedError(std::string code) : std::runtime_error(code), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// Code of any exception: CodedError gives its code, anything else "unknown_error".
std::string errorCode(std::exception_ptr error);

}  // namespace zorv
