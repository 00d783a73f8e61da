/*
 * Offers whole responses and streamed ones on top of the transfers that CurlMultiDriver runs.
 * Starting a request hands back a shared transfer at once; a coroutine then waits on its futures
 * and turns its state into a response, a stream or an exception. Streams refer to the driver
 * weakly, so an open stream doesn't keep a closed client's connections alive. Closing the client
 * shuts the driver down, which ends the transfers still running.
 */
#include "platform/http/curl_http_client.h"

#include "platform/http/curl_multi_driver.h"
#include "platform/http/curl_transfer.h"

namespace zorv::http {

namespace {

using detail::CurlMultiDriver;
using detail::CurlTransfer;

// The coroutines below hold the transfer, never the client: they may outlive the client, which
// then ends them with "cancelled".

QCoro::Task<HttpResponse> awaitResponse(std::shared_ptr<CurlTransfer> transfer) {
    co_await transfer->done();
    // The error is checked first, so a body cut off by a failure is never returned as a complete
    // response.
    if (transfer->error()) std::rethrow_exception(transfer->error());
    HttpResponse response;
    // Assigns just the base part of the response; the body is moved out separately.
    static_cast<HttpResponseHead&>(response) = transfer->head();
    response.body = transfer->takeBody();
    co_return response;
}

class CurlResponseStream final : public HttpResponseStream {
public:
    // transfer_ must stay declared before head_: members are initialized in declaration order, and
    // head_ is copied through transfer_ because the parameter has been moved from by then.
    CurlResponseStream(std::shared_ptr<CurlTransfer> transfer,
                       std::weak_ptr<CurlMultiDriver> driver)
        : transfer_(std::move(transfer)), driver_(std::move(driver)), head_(transfer_->head()) {}
    ~CurlResponseStream() override { cancel(); }

    const HttpResponseHead& head() const override { return head_; }

    // The static coroutine gets its own share of the transfer, so a pending next() outlives this
    // stream. The destructor's cancel() then ends that wait.
    QCoro::Task<std::optional<std::string>> next() override { return nextChunk(transfer_); }

    void cancel() override {
        if (transfer_->finished()) {
            // Bytes still buffered are dropped; a later next() reports the end it reached.
            transfer_->takeBody();
            return;
        }
        if (auto driver = driver_.lock()) {
            driver->abort(transfer_, HttpErrorKind::Cancelled);
        } else {
            // Without a driver there is no multi handle to detach from, so the transfer is failed
            // and its waiters are woken directly.
            transfer_->fail(HttpErrorKind::Cancelled);
            transfer_->wakeWaiters();
        }
    }

private:
    static QCoro::Task<std::optional<std::string>> nextChunk(
        std::shared_ptr<CurlTransfer> transfer) {
        while (true) {
            // Buffered bytes go out before the end or the error is looked at, so data received
            // ahead of a failure still reaches the reader.
            if (transfer->hasPendingBody()) co_return transfer->takeBody();
            if (transfer->finished()) {
                if (transfer->error()) std::rethrow_exception(transfer->error());
                co_return std::nullopt;
            }
            // Waking up doesn't tell whether bytes or the end arrived, so the loop checks both
            // again.
            co_await transfer->moreData();
        }
    }

    std::shared_ptr<CurlTransfer> transfer_;
    std::weak_ptr<CurlMultiDriver> driver_;
    HttpResponseHead head_;
};

QCoro::Task<std::shared_ptr<HttpResponseStream>> awaitHead(std::shared_ptr<CurlTransfer> transfer,
                                                           std::weak_ptr<CurlMultiDriver> driver) {
    co_await transfer->headReady();
    // The wait also ends when the transfer fails before its head is complete, and then there is an
    // error to rethrow. A failure after the head still yields a stream, whose next() reports it.
    if (!transfer->headComplete()) std::rethrow_exception(transfer->error());
    co_return std::make_shared<CurlResponseStream>(std::move(transfer), std::move(driver));
}

}  // namespace

CurlHttpClient::CurlHttpClient(HttpClientOptions options)
    : driver_(std::make_shared<CurlMultiDriver>(std::move(options))) {}

CurlHttpClient::~CurlHttpClient() {
    close();
}

QCoro::Task<HttpResponse> CurlHttpClient::send(HttpRequest request) {
    // The request is needed just while start runs; the coroutine gets the transfer alone.
    return awaitResponse(driver_->start(request, CurlTransfer::Mode::Buffered));
}

QCoro::Task<std::shared_ptr<HttpResponseStream>> CurlHttpClient::open(HttpRequest request) {
    std::weak_ptr<CurlMultiDriver> driver = driver_;
    return awaitHead(driver_->start(request, CurlTransfer::Mode::Streamed), std::move(driver));
}

void CurlHttpClient::close() {
    // Keeps the driver alive while resumed waiters run, even if one of them drops this client.
    auto driver = driver_;
    driver->shutdown();
}

}  // namespace zorv::http
