#include "platform/net/tls_error.h"

namespace zorv::net {

namespace {
// OpenSSL reports a received alert as this offset plus the alert description.
constexpr int kAlertReasonOffset = 1000;
constexpr int kAlertDescriptionLimit = 256;
}  // namespace

std::optional<int> TlsFailure::receivedAlert() const {
    if (reason >= kAlertReasonOffset && reason < kAlertReasonOffset + kAlertDescriptionLimit) {
        return reason - kAlertReasonOffset;
    }
    return std::nullopt;
}

TlsError::TlsError(std::string code, TlsFailure failure, std::optional<int> osError)
    : CodedError(std::move(code)), failure_(std::move(failure)), osError_(osError) {}

}  // namespace zorv::net
