/*
 * Answers HTTP requests from a scripted list, without a network. send() and open() both go through
 * answer(), which chooses the response before any wait. They differ in how the body cap is
 * applied: capped() fails the whole request, while FakeResponseStream first hands out the bytes
 * that fit.
 */
#include "http_fake_client.h"

#include <memory>

namespace zorv::testing {

namespace {

using http::HttpError;
using http::HttpErrorKind;
using http::HttpResponse;

QCoro::Task<HttpResponse> succeed(HttpResponse response) {
    co_return response;
}

QCoro::Task<HttpResponse> failWith(HttpError error) {
    throw error;
    // Not reached, but a co_return makes this function a coroutine, so the error surfaces when the
    // task is awaited and not at the call.
    co_return HttpResponse{};
}

std::size_t capOf(const http::HttpRequest& request) {
    return request.maxBodyBytes.value_or(http::kDefaultMaxBodyBytes);
}

// Delivers the body as at most one chunk, then reports the end or the cap error.
class FakeResponseStream final : public http::HttpResponseStream {
public:
    FakeResponseStream(HttpResponse response, std::size_t cap)
        : state_(std::make_shared<State>(State{std::move(response), cap})) {}

    const http::HttpResponseHead& head() const override { return state_->response; }
    QCoro::Task<std::optional<std::string>> next() override { return nextChunk(state_); }
    void cancel() override { state_->cancelled = true; }

private:
    struct State {
        HttpResponse response;
        std::size_t cap;
        bool delivered = false;
        bool cancelled = false;
    };

    // Takes the state by shared pointer, so a pending read stays valid after the stream object is
    // destroyed.
    static QCoro::Task<std::optional<std::string>> nextChunk(std::shared_ptr<State> state) {
        // Checked on each read, so a cancel after the first chunk turns the next read into an
        // error.
        if (state->cancelled) throw HttpError(HttpErrorKind::Cancelled);
        const std::string& body = state->response.body;
        if (!state->delivered) {
            state->delivered = true;
            // With cap 4 and body "abcdef", the first read gives "abcd" and the second throws
            // BodyTooLarge. An empty body goes straight to the end of the stream.
            const std::string first = body.substr(0, state->cap);
            if (!first.empty()) co_return first;
        }
        if (body.size() > state->cap) throw HttpError(HttpErrorKind::BodyTooLarge);
        co_return std::nullopt;
    }

    std::shared_ptr<State> state_;
};

QCoro::Task<std::shared_ptr<http::HttpResponseStream>> streamOf(QCoro::Task<HttpResponse> answer,
                                                                std::size_t cap) {
    HttpResponse response = co_await answer;
    co_return std::make_shared<FakeResponseStream>(std::move(response), cap);
}

QCoro::Task<HttpResponse> capped(QCoro::Task<HttpResponse> answer, std::size_t cap) {
    HttpResponse response = co_await answer;
    // A body of exactly cap bytes still passes.
    if (response.body.size() > cap) throw HttpError(HttpErrorKind::BodyTooLarge);
    co_return response;
}

}  // namespace

void FakeHttpClient::reply(std::string method, std::string url, HttpResponse response) {
    script_.push_back({std::move(method), std::move(url), std::move(response), std::nullopt});
}

void FakeHttpClient::reply(std::string method, std::string url, int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    reply(std::move(method), std::move(url), std::move(response));
}

void FakeHttpClient::fail(std::string method, std::string url, HttpErrorKind kind,
                          http::HttpErrorDetails details) {
    script_.push_back({std::move(method), std::move(url), {}, HttpError(kind, std::move(details))});
}

void FakeHttpClient::setHandler(Handler handler) {
    handler_ = std::move(handler);
}

QCoro::Task<HttpResponse> FakeHttpClient::answer(http::HttpRequest request) {
    // Not a coroutine: everything that touches this client happens before the first wait.
    if (closed_) return failWith(HttpError(HttpErrorKind::ClientClosed));
    if (request.cancelToken && request.cancelToken->isCancelled())
        return failWith(HttpError(HttpErrorKind::Cancelled));
    // Requests turned away above are not recorded.
    requests_.push_back(request);
    for (const auto& entry : script_) {
        // Both must match exactly, query string included. The first match wins, so a later entry
        // for the same pair is not reached.
        if (entry.method != request.method || entry.url != request.url) continue;
        if (entry.error) return failWith(*entry.error);
        return succeed(entry.response);
    }
    // A handler's response is still subject to the cap, which the callers of answer() apply.
    if (handler_) return handler_(std::move(request));
    HttpResponse notFound;
    notFound.status = 404;
    return succeed(std::move(notFound));
}

QCoro::Task<HttpResponse> FakeHttpClient::send(http::HttpRequest request) {
    // Read before the request is moved away.
    const std::size_t cap = capOf(request);
    return capped(answer(std::move(request)), cap);
}

QCoro::Task<std::shared_ptr<http::HttpResponseStream>> FakeHttpClient::open(
    http::HttpRequest request) {
    const std::size_t cap = capOf(request);
    return streamOf(answer(std::move(request)), cap);
}

}  // namespace zorv::testing
