#pragma once

#include <curl/curl.h>

#include <QObject>
#include <QSocketNotifier>
#include <memory>
#include <unordered_map>

#include "platform/async/clock.h"
#include "platform/http/curl_library.h"
#include "platform/http/curl_transfer.h"
#include "platform/http/http_client.h"

namespace zorv::http::detail {

// Runs libcurl's multi interface on the Qt event loop of the calling thread: a QSocketNotifier
// per socket direction curl asks to watch and one timer for curl's own deadlines. No threads
// of ours, no blocking calls. One driver per client, so a client's kept connections are its own.
//
// Coroutines waiting on a transfer are resumed only after curl has returned, never from inside
// a curl callback, so they may start, cancel or close anything.
class CurlMultiDriver : public std::enable_shared_from_this<CurlMultiDriver> {
public:
    explicit CurlMultiDriver(HttpClientOptions options);
    ~CurlMultiDriver();
    CurlMultiDriver(const CurlMultiDriver&) = delete;
    CurlMultiDriver& operator=(const CurlMultiDriver&) = delete;

    // Starts a transfer. Never throws: a request that cannot start comes back already failed
    // (invalid_request, cancelled, client_closed).
    std::shared_ptr<CurlTransfer> start(const HttpRequest& request, CurlTransfer::Mode mode);
    // Ends a running transfer with `kind` and resumes its waiters. Does nothing once it ended.
    void abort(std::shared_ptr<CurlTransfer> transfer, HttpErrorKind kind);
    // Aborts every transfer ("cancelled"), closes the kept connections; later starts fail with
    // "client_closed".
    void shutdown();

private:
    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };

    static int socketCallback(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
    static int timerCallback(CURLM* multi, long timeoutMs, void* self);

    void watch(curl_socket_t fd, int what);
    void unwatch(curl_socket_t fd);
    void onSocketReady(curl_socket_t fd, int events);
    void detach(const std::shared_ptr<CurlTransfer>& transfer);
    void dispatch();

    HttpClientOptions options_;
    std::shared_ptr<async::Clock> clock_;        // the client's limits
    std::shared_ptr<async::Clock> systemClock_;  // curl's own deadlines are real time
    // Opens libcurl and the multi handle on the first request; false when either failed.
    bool openMulti();

    const CurlLibrary* curl_ = nullptr;
    CURLM* multi_ = nullptr;
    bool closed_ = false;
    QObject notifierOwner_;
    std::unordered_map<curl_socket_t, Watch> sockets_;
    async::Timer curlTimer_;
    std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> active_;
};

}  // namespace zorv::http::detail
