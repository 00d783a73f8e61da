#pragma once

#include <curl/curl.h>

#include "platform/http/http_error.h"

namespace zorv::http::detail {

// The one mapping from libcurl's result codes to failure kinds. CURLE_WRITE_ERROR and
// CURLE_ABORTED_BY_CALLBACK map to Unknown here: the transfer that aborted itself from a
// callback knows the real reason and uses it instead.
HttpErrorKind kindForCurlCode(CURLcode code);

// OpenSSL reason number found in a libcurl error text ("... error:0A00010B:SSL routines::..."),
// 0 when there is none.
int tlsReasonFromCurlMessage(const char* message);

}  // namespace zorv::http::detail
