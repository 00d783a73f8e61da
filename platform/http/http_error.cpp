/*
 * Turns failure kinds into stable text codes and carries details, including a refused response,
 * inside the exception. ensureSuccess() is the step that makes an unsuccessful status an error.
 */
#include "platform/http/http_error.h"

#include <string>

namespace zorv::http {

std::string_view httpErrorCode(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::ConnectTimeout:
            return "connect_timeout";
        case HttpErrorKind::ReceiveTimeout:
            return "receive_timeout";
        case HttpErrorKind::BadCertificate:
            return "bad_certificate";
        case HttpErrorKind::TlsError:
            return "tls_error";
        case HttpErrorKind::BadResponse:
            return "bad_response";
        case HttpErrorKind::Cancelled:
            return "cancelled";
        case HttpErrorKind::ConnectionError:
            return "connection_error";
        case HttpErrorKind::ProtocolError:
            return "protocol_error";
        case HttpErrorKind::BodyTooLarge:
            return "body_too_large";
        case HttpErrorKind::InvalidRequest:
            return "invalid_request";
        case HttpErrorKind::ClientClosed:
            return "client_closed";
        // Unknown, and a value outside the enumeration, reach the final return. Without a default
        // label, compilers can warn about a kind that has no case.
        case HttpErrorKind::Unknown:
            break;
    }
    return "unknown_error";
}

HttpError::HttpError(HttpErrorKind kind, HttpErrorDetails details)
    : CodedError(std::string(httpErrorCode(kind))), kind_(kind), details_(std::move(details)) {
    // An error may be kept for long, so the body it carries is cut to the limit; a shorter one
    // stays whole.
    if (details_.response && details_.response->body.size() > kMaxErrorBodyBytes) {
        details_.response->body.resize(kMaxErrorBodyBytes);
    }
}

// Empty for failures that carry no response, such as a timeout.
std::optional<int> HttpError::status() const {
    if (!details_.response) return std::nullopt;
    return details_.response->status;
}

HttpResponse ensureSuccess(HttpResponse response) {
    if (response.isSuccess()) return response;
    HttpErrorDetails details;
    // Copied before the response is moved away on the next line.
    details.timing = response.timing;
    details.response = std::move(response);
    throw HttpError(HttpErrorKind::BadResponse, std::move(details));
}

}  // namespace zorv::http
