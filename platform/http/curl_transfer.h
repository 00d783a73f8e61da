#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/http/http_cancel_token.h"
#include "platform/http/http_client.h"
#include "platform/http/http_error.h"
#include "platform/http/http_request.h"
#include "platform/http/http_response.h"

namespace zorv::http::detail {

// Bounds of a response head: total bytes of the status and header lines, number of headers.
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxResponseHeaders = 128;

// The limits that apply to one transfer, defaults already filled in.
struct TransferLimits {
    async::Duration connect{};
    std::optional<async::Duration> total;
    std::optional<async::Duration> idle;
    std::size_t maxBodyBytes = 0;
};

// One request on its way: its easy handle, what has arrived so far and who waits for what.
// Owned by shared pointers: the driver holds it while the handle is in the multi, and the
// coroutines of send(), open() and the stream hold it until they are done with the outcome.
//
// The curl callbacks only record (and may ask curl to abort by their return value); they never
// resume a coroutine. The driver calls wakeWaiters() once curl has returned.
class CurlTransfer {
public:
    enum class Mode { Buffered, Streamed };

    CurlTransfer(Mode mode, TransferLimits limits, std::shared_ptr<async::Clock> clock);
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // Creates and configures the easy handle. Throws HttpError(InvalidRequest) for a request
    // that cannot be sent (bad URL, method, header or connect target).
    void prepare(const HttpRequest& request, const HttpClientOptions& options);
    CURL* handle() const { return easy_; }
    // Frees the easy handle; the driver has removed it from the multi before.
    void releaseHandle();

    // Starts the total and idle limits; `expire` is called with the kind to fail with.
    void armLimits(std::function<void(HttpErrorKind)> expire);
    void watchCancel(CancelToken& token, std::function<void()> onCancel);

    // Outcome. Each sets the final state once (later calls are ignored); none resumes anyone.
    void finishFromCurl(CURLcode code);
    void fail(HttpErrorKind kind);

    // Resumes whoever waits for the head, for data or for the end, as far as the state allows.
    void wakeWaiters();
    bool wakePending() const { return wakePending_; }

    // State read by the public side.
    Mode mode() const { return mode_; }
    bool finished() const { return finished_; }
    bool headComplete() const { return headComplete_; }
    std::exception_ptr error() const { return error_; }
    const HttpResponseHead& head() const { return head_; }
    // Moves out the body bytes received and not taken yet.
    std::string takeBody() { return std::exchange(pending_, {}); }
    bool hasPendingBody() const { return !pending_.empty(); }

    async::Future<void> headReady() const { return headReady_.future(); }
    async::Future<void> done() const { return done_.future(); }
    // A future that completes when more body bytes arrive or the transfer ends.
    async::Future<void> moreData();

private:
    static std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* self);
    static int prereqCallback(void* self, char* primaryIp, char* localIp, int primaryPort,
                              int localPort);

    bool onHeaderLine(std::string_view line);
    bool onBody(std::string_view data);
    void noteActivity();
    void checkIdle();
    HttpTiming readTiming() const;
    void setError(HttpErrorKind kind);

    const Mode mode_;
    const TransferLimits limits_;
    std::shared_ptr<async::Clock> clock_;

    CURL* easy_ = nullptr;
    curl_slist* requestHeaders_ = nullptr;
    curl_slist* connectTo_ = nullptr;
    std::string requestBody_;
    char errorText_[CURL_ERROR_SIZE] = {};

    bool connected_ = false;
    bool https_ = false;
    async::MonoTime lastActivity_{};
    HttpResponseHead head_;
    bool headComplete_ = false;
    std::size_t headerBytes_ = 0;
    std::string pending_;
    std::size_t bodyBytes_ = 0;
    std::optional<HttpErrorKind> abortReason_;  // why a callback stopped the transfer
    std::optional<HttpTiming> connectFacts_;    // from the pre-request callback

    bool finished_ = false;
    std::exception_ptr error_;
    bool wakePending_ = false;

    async::Completer<void> headReady_;
    async::Completer<void> done_;
    std::optional<async::Completer<void>> dataWaiter_;

    std::function<void(HttpErrorKind)> expire_;
    async::Timer totalTimer_;
    async::Timer idleTimer_;
    CancelToken::Registration cancelRegistration_;
};

}  // namespace zorv::http::detail
