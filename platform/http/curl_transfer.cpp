/*
 * Carries one HTTP request through a libcurl easy handle and turns what comes back into a response
 * head, body bytes or a stored error. prepare() checks the request and configures the handle;
 * while curl runs, its callbacks fill head_ and pending_ and note a reason when they stop the
 * transfer. The end arrives through finishFromCurl() or fail(), and whichever comes first sets
 * finished_ and makes later calls do nothing. State changes set wakePending_, and waiting
 * coroutines resume in wakeWaiters(), outside curl's callbacks. The timers and the callbacks hold
 * a raw pointer to the transfer, so it must stay at one address while they are active.
 */
#include "platform/http/curl_transfer.h"

#include <arpa/inet.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "platform/http/curl_error_table.h"
#include "platform/http/curl_library.h"
#include "platform/http/http_headers.h"

namespace zorv::http::detail {

namespace {

// Longest method token accepted.
constexpr std::size_t kMaxMethodLength = 32;

[[noreturn]] void invalid() {
    throw HttpError(HttpErrorKind::InvalidRequest);
}

// A CR or LF inside a value would end the header line early and let the rest pass as another
// header; a NUL would cut the C string handed to curl.
bool isFieldValue(std::string_view s) {
    return std::none_of(s.begin(), s.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The end is also stripped of CR and LF, so the blank line "\r\n" that closes a header block
// becomes empty, which is what onHeaderLine() tests for.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// curl's setopt is variadic and does no conversion, so T must be exactly the type the option
// expects. That is why numeric options are passed as 1L or cast to long or curl_off_t.
template <typename T>
void setOption(CURL* easy, CURLoption option, T value) {
    if (loadedCurl().easy_setopt(easy, option, value) != CURLE_OK) throw HttpError(HttpErrorKind::Unknown);
}

// Scheme of an absolute http(s) URL, checked by curl's own parser so that what we accept is
// exactly what the transfer will use.
bool isHttpsUrl(const std::string& url) {
    CURLU* parsed = loadedCurl().url();
    if (!parsed) throw HttpError(HttpErrorKind::Unknown);
    char* scheme = nullptr;
    char* host = nullptr;
    const bool ok = loadedCurl().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                    loadedCurl().url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    loadedCurl().url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    const std::string schemeText = ok ? scheme : "";
    const bool hasHost = ok && host && host[0] != '\0';
    // Both strings were allocated by curl and must go back to its own free, which accepts null.
    // This happens before invalid() can throw, so a refused URL leaks nothing.
    loadedCurl().free(scheme);
    loadedCurl().free(host);
    loadedCurl().url_cleanup(parsed);
    if (!hasHost || (schemeText != "http" && schemeText != "https")) invalid();
    return schemeText == "https";
}

// Builds a CURLOPT_CONNECT_TO entry from a literal IP address; a host name is refused, so no
// lookup is needed for the target. With port 8443 the entry ends in ":8443"; without a port it
// ends in ":", which keeps the port of the URL. The Host header and the certificate check still
// follow the URL.
std::string connectToEntry(const ConnectTarget& target) {
    in_addr v4{};
    in6_addr v6{};
    std::string host;
    if (inet_pton(AF_INET, target.address.c_str(), &v4) == 1) {
        host = target.address;
    } else if (inet_pton(AF_INET6, target.address.c_str(), &v6) == 1) {
        // Brackets keep the colons of an IPv6 address apart from the colons that separate the
        // fields of the entry.
        host = "[" + target.address + "]";
    } else {
        invalid();
    }
    if (target.port && (*target.port < 1 || *target.port > 65535)) invalid();
    // Empty source host and port: applies to this request's URL whatever it names.
    return "::" + host + ":" + (target.port ? std::to_string(*target.port) : std::string());
}

}  // namespace

CurlTransfer::CurlTransfer(Mode mode, TransferLimits limits, std::shared_ptr<async::Clock> clock)
    : mode_(mode), limits_(limits), clock_(std::move(clock)) {}

// Runs before the members are destroyed, so the body, error buffer and lists that curl points to
// are still there during cleanup.
CurlTransfer::~CurlTransfer() {
    releaseHandle();
}

// Validation comes first, so a request with a bad method, header or target is refused before a
// handle exists. If something throws after easy_init(), the handle and lists are already in
// members and releaseHandle() frees them.
void CurlTransfer::prepare(const HttpRequest& request, const HttpClientOptions& options) {
    // Stricter than the token rule: just the letters A to Z pass, so both "get" and "M-SEARCH" are
    // refused.
    if (!isToken(request.method) || request.method.size() > kMaxMethodLength ||
        !std::all_of(request.method.begin(), request.method.end(),
                     [](char c) { return c >= 'A' && c <= 'Z'; })) {
        invalid();
    }
    https_ = isHttpsUrl(request.url);

    HttpHeaders headers = options.defaultHeaders;
    // Request headers are laid over the defaults before the check below, so default headers are
    // validated too.
    for (const auto& h : request.headers) setHeader(headers, h.name, h.value);
    for (const auto& h : headers) {
        if (!isToken(h.name) || !isFieldValue(h.value)) invalid();
    }
    std::string connectTo;
    if (request.connectTo) connectTo = connectToEntry(*request.connectTo);

    easy_ = loadedCurl().easy_init();
    if (!easy_) throw HttpError(HttpErrorKind::Unknown);

    if (loadedCurl().easy_setopt(easy_, CURLOPT_URL, request.url.c_str()) != CURLE_OK) invalid();
    setOption(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would affect the whole process.
    setOption(easy_, CURLOPT_NOSIGNAL, 1L);
    // curl keeps this pointer and writes its message there; setError() reads it later to explain
    // TLS failures.
    setOption(easy_, CURLOPT_ERRORBUFFER, errorText_);
    // Never a proxy: the empty proxy also overrides the proxy environment variables.
    setOption(easy_, CURLOPT_PROXY, "");
    setOption(easy_, CURLOPT_NOPROXY, "*");
    // A redirect such as 302 is delivered as an ordinary response, so head_ describes the URL that
    // was asked for.
    setOption(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setOption(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.trustedCaFile.empty()) {
        setOption(easy_, CURLOPT_CAINFO, options.trustedCaFile.c_str());
        // Clearing the directory as well leaves the given file as the source of trusted
        // authorities instead of adding it to the system ones.
        setOption(easy_, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // curl reads 0 as "use the default timeout", so a limit below one millisecond, such as 500
    // microseconds, which the cast turns into 0, is raised to 1.
    const auto connectMs = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(limits_.connect).count());
    setOption(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
    // Clamped because a larger size_t would turn negative as curl_off_t. This option lets curl
    // refuse a body whose announced length is too big; onBody() counts the bytes that really
    // arrive.
    const auto maxBody =
        std::min<std::size_t>(limits_.maxBodyBytes, std::numeric_limits<curl_off_t>::max());
    setOption(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
    if (options.keptConnectionMaxIdle) {
        setOption(
            easy_, CURLOPT_MAXAGE_CONN,
            static_cast<long>(std::max<long long>(1, options.keptConnectionMaxIdle->count())));
    }
    // Two halves of one rule: the first option ignores kept connections, the second closes this
    // one afterwards so that no later request picks it up.
    if (!request.persistentConnection) {
        setOption(easy_, CURLOPT_FRESH_CONNECT, 1L);
        setOption(easy_, CURLOPT_FORBID_REUSE, 1L);
    }
    if (!connectTo.empty()) {
        connectTo_ = loadedCurl().slist_append(nullptr, connectTo.c_str());
        if (!connectTo_) throw HttpError(HttpErrorKind::Unknown);
        setOption(easy_, CURLOPT_CONNECT_TO, connectTo_);
    }

    // The order of the cases matters. HEAD comes first because curl must be told not to wait for a
    // body, even if Content-Length is present; a request body given with HEAD is not sent.
    if (request.method == "HEAD") {
        setOption(easy_, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && !request.body) {
        setOption(easy_, CURLOPT_HTTPGET, 1L);
    } else if (request.body || request.method == "POST") {
        // CURLOPT_POSTFIELDS stores the pointer without copying, so the body is kept in a member
        // that outlives the transfer. The explicit size lets it contain NUL bytes. A PUT with a
        // body takes this path too and then has its method name replaced.
        requestBody_ = request.body.value_or(std::string());
        setOption(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody_.size()));
        setOption(easy_, CURLOPT_POSTFIELDS, requestBody_.c_str());
        if (request.method != "POST")
            setOption(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        setOption(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    std::vector<std::string> lines;
    for (const auto& h : headers) {
        // "Name;" is curl's spelling of a header with an empty value.
        lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // curl adds "Expect: 100-continue" to larger bodies and a form content type to any body by
    // itself; "Name:" keeps such a header out.
    if (!findHeader(headers, "Expect")) lines.push_back("Expect:");
    if (!findHeader(headers, "Content-Type")) lines.push_back("Content-Type:");
    for (const auto& line : lines) {
        // On failure the append returns null and leaves the old list intact, so requestHeaders_ is
        // overwritten after the check and the list can still be freed. curl copies the text, so
        // the local lines may go away.
        curl_slist* next = loadedCurl().slist_append(requestHeaders_, line.c_str());
        if (!next) throw HttpError(HttpErrorKind::Unknown);
        requestHeaders_ = next;
    }
    setOption(easy_, CURLOPT_HTTPHEADER, requestHeaders_);

    setOption(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::headerCallback);
    setOption(easy_, CURLOPT_HEADERDATA, this);
    setOption(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::writeCallback);
    setOption(easy_, CURLOPT_WRITEDATA, this);
    setOption(easy_, CURLOPT_PREREQFUNCTION, &CurlTransfer::prereqCallback);
    setOption(easy_, CURLOPT_PREREQDATA, this);
}

// May be called repeatedly, since the pointers are nulled. The handle is cleaned up before the
// lists because it still refers to them.
void CurlTransfer::releaseHandle() {
    // A transfer that failed before it was prepared holds nothing of libcurl's, which may not
    // even be open.
    if (!easy_ && !requestHeaders_ && !connectTo_) return;
    const CurlLibrary& curl = loadedCurl();
    if (easy_) curl.easy_cleanup(easy_);
    easy_ = nullptr;
    curl.slist_free_all(requestHeaders_);
    requestHeaders_ = nullptr;
    curl.slist_free_all(connectTo_);
    connectTo_ = nullptr;
}

// Starts the total limit here; the idle limit starts in prereqCallback(), once the connection is
// ready. A total limit that runs out before that point is reported as a connect timeout, after it
// as a receive timeout.
void CurlTransfer::armLimits(std::function<void(HttpErrorKind)> expire) {
    expire_ = std::move(expire);
    if (limits_.total) {
        totalTimer_ = clock_->singleShot(*limits_.total, [this]() {
            // setError() clears expire_, so calling through a copy keeps the function alive while
            // it runs.
            auto expire = expire_;  // may end this transfer's life
            if (expire)
                expire(connected_ ? HttpErrorKind::ReceiveTimeout : HttpErrorKind::ConnectTimeout);
        });
    }
}

// With a token that is already cancelled, onCancel runs inside this call and the registration
// stored afterwards is empty.
void CurlTransfer::watchCancel(CancelToken& token, std::function<void()> onCancel) {
    cancelRegistration_ = token.onCancel(std::move(onCancel));
}

std::size_t CurlTransfer::headerCallback(char* data, std::size_t size, std::size_t count,
                                         void* self) {
    const std::size_t n = size * count;
    return static_cast<CurlTransfer*>(self)->onHeaderLine(std::string_view(data, n)) ? n : 0;
}

std::size_t CurlTransfer::writeCallback(char* data, std::size_t size, std::size_t count,
                                        void* self) {
    const std::size_t n = size * count;
    // An empty chunk is legitimate, and 0 is then the full count, so curl carries on.
    if (n == 0) return 0;
    // Any count other than n makes curl fail the transfer with CURLE_WRITE_ERROR.
    return static_cast<CurlTransfer*>(self)->onBody(std::string_view(data, n)) ? n : 0;
}

// curl calls this when the connection, including any TLS handshake, is ready and the request is
// about to be sent, also on a reused connection. It records the peer and starts the idle limit, so
// slow connecting counts against the connect limit instead.
int CurlTransfer::prereqCallback(void* self, char* primaryIp, char* /*localIp*/, int primaryPort,
                                 int localPort) {
    auto* t = static_cast<CurlTransfer*>(self);
    HttpTiming facts;
    facts.primaryIp = primaryIp ? primaryIp : "";
    facts.primaryPort = primaryPort;
    facts.localPort = localPort;
    t->connectFacts_ = std::move(facts);
    t->connected_ = true;
    t->noteActivity();
    if (t->limits_.idle && !t->idleTimer_.active()) {
        t->idleTimer_ = t->clock_->singleShot(*t->limits_.idle, [t]() { t->checkIdle(); });
    }
    return CURL_PREREQFUNC_OK;
}

// Receives one line at a time, including interim responses and trailers, all of which count
// towards the byte limit. Returning false stops the transfer, with abortReason_ telling
// finishFromCurl() why.
bool CurlTransfer::onHeaderLine(std::string_view line) {
    headerBytes_ += line.size();
    if (headerBytes_ > kMaxResponseHeaderBytes) {
        abortReason_ = HttpErrorKind::ProtocolError;
        return false;
    }
    noteActivity();
    if (headComplete_) return true;  // trailers of a chunked body: not kept
    const std::string_view text = trim(line);
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new header block (after an interim 1xx response).
        head_.headers.clear();
        head_.status = 0;
        const auto space = text.find(' ');
        if (space != std::string_view::npos) {
            int status = 0;
            // For "HTTP/1.1 200 OK" the space is at index 8, so the three characters from index 9
            // give 200. A status that does not parse stays 0 until the blank line, where curl's
            // own code is used.
            const auto digits = text.substr(space + 1, 3);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), status).ec ==
                std::errc{}) {
                head_.status = status;
            }
        }
        return true;
    }
    if (text.empty()) {
        long code = 0;
        loadedCurl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        if (code > 0) head_.status = static_cast<int>(code);
        // A 1xx block is not the final answer: the head stays open and the next status line clears
        // its headers.
        if (head_.status >= 200) {
            headComplete_ = true;
            head_.timing = readTiming();
            wakePending_ = true;
        }
        return true;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return true;  // obsolete line folding: ignored
    if (head_.headers.size() >= kMaxResponseHeaders) {
        abortReason_ = HttpErrorKind::ProtocolError;
        return false;
    }
    head_.headers.push_back(
        {std::string(trim(text.substr(0, colon))), std::string(trim(text.substr(colon + 1)))});
    return true;
}

bool CurlTransfer::onBody(std::string_view data) {
    // Compares with the room left rather than adding, so nothing can overflow; bodyBytes_ never
    // passes the cap, so the subtraction cannot wrap. With a cap of 100 and 90 bytes received, a
    // chunk of 10 fits and one of 11 is refused whole. Bytes already taken by the reader still
    // count.
    if (data.size() > limits_.maxBodyBytes - bodyBytes_) {
        abortReason_ = HttpErrorKind::BodyTooLarge;
        return false;
    }
    bodyBytes_ += data.size();
    pending_.append(data);
    noteActivity();
    // A buffered transfer has no use for partial data, so its chunks do not ask for a wake-up.
    if (mode_ == Mode::Streamed) wakePending_ = true;
    return true;
}

void CurlTransfer::noteActivity() {
    lastActivity_ = clock_->now();
}

// Activity merely updates a timestamp instead of restarting the timer. With a 30 s limit and the
// last data 12 s after the timer was set, it fires at 30 s, finds 18 s of quiet and sets itself
// again for the remaining 12 s.
void CurlTransfer::checkIdle() {
    const auto quiet = clock_->now() - lastActivity_;
    if (quiet >= *limits_.idle) {
        auto expire = expire_;  // may end this transfer's life
        if (expire) expire(HttpErrorKind::ReceiveTimeout);
        // Nothing may touch the members after expire, since the transfer may be gone.
        return;
    }
    idleTimer_ = clock_->singleShot(*limits_.idle - quiet, [this]() { checkIdle(); });
}

// Starts from what prereqCallback() recorded and asks curl for the rest. It also works for a
// transfer that failed early: without a handle it returns the recorded facts or defaults.
HttpTiming CurlTransfer::readTiming() const {
    HttpTiming timing = connectFacts_.value_or(HttpTiming{});
    if (!easy_) return timing;
    curl_off_t connectUs = 0;
    curl_off_t tlsUs = 0;
    long connects = 0;
    loadedCurl().easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connectUs);
    loadedCurl().easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &tlsUs);
    loadedCurl().easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
    // Zero new connections alone would also describe a transfer that never connected, hence the
    // test of connected_.
    timing.reusedConnection = connected_ && connects == 0;
    timing.tcpConnectTime = std::chrono::microseconds(connectUs);
    timing.tlsConnectTime = std::chrono::microseconds(https_ ? tlsUs : 0);
    // The pre-request callback did not supply a peer, for instance because the TLS handshake
    // failed, so curl's own record is used.
    if (timing.primaryIp.empty()) {
        char* ip = nullptr;
        long port = 0;
        long localPort = 0;
        if (loadedCurl().easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
            timing.primaryIp = ip;
        loadedCurl().easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
        loadedCurl().easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &localPort);
        timing.primaryPort = static_cast<int>(port);
        timing.localPort = static_cast<int>(localPort);
    }
    // curl names the peer once its TCP connection is up, before any TLS handshake; the
    // pre-request callback (connected_) runs only after the handshake.
    timing.tcpConnected = connected_ || connectUs > 0 || !timing.primaryIp.empty();
    timing.tlsConnected = https_ && (connected_ || tlsUs > 0);
    return timing;
}

// Success needs both CURLE_OK and a complete head; CURLE_OK without one is a protocol error.
void CurlTransfer::finishFromCurl(CURLcode code) {
    if (finished_) return;
    if (code == CURLE_OK && headComplete_) {
        head_.timing = readTiming();
        finished_ = true;
        wakePending_ = true;
        expire_ = nullptr;
        totalTimer_.cancel();
        idleTimer_.cancel();
        cancelRegistration_.reset();
        return;
    }
    HttpErrorKind kind = HttpErrorKind::ProtocolError;  // ended without a complete response head
    if (code != CURLE_OK) {
        const bool selfAborted = code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK;
        // A callback that refuses data shows up in curl as a plain write error, so the recorded
        // reason, such as BodyTooLarge, takes precedence over the table.
        kind = selfAborted && abortReason_ ? *abortReason_ : kindForCurlCode(code);
    }
    setError(kind);
}

void CurlTransfer::fail(HttpErrorKind kind) {
    if (finished_) return;
    // Cancelling drops unread bytes; after other failures they stay available to takeBody().
    if (kind == HttpErrorKind::Cancelled) pending_.clear();
    setError(kind);
}

// Collects details from the handle, so it should run before releaseHandle(); otherwise the errno
// and certificate result are left unset.
void CurlTransfer::setError(HttpErrorKind kind) {
    HttpErrorDetails details;
    details.timing = readTiming();
    if (easy_) {
        long osErrno = 0;
        loadedCurl().easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
        details.osErrno = static_cast<int>(osErrno);
    }
    if (kind == HttpErrorKind::TlsError || kind == HttpErrorKind::BadCertificate) {
        details.tlsReason = tlsReasonFromCurlMessage(errorText_);
    }
    if (kind == HttpErrorKind::BadCertificate && easy_) {
        // curl checks the host name itself, after OpenSSL's chain check passed: that failure is
        // told only by its message ("no alternative certificate subject name matches target
        // host name", "subject name ... does not match target host name").
        long verifyResult = 0;
        if (std::strstr(errorText_, "target host name") != nullptr) {
            details.verifyResult = X509_V_ERR_HOSTNAME_MISMATCH;
        } else if (loadedCurl().easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verifyResult) ==
                       CURLE_OK &&
                   verifyResult != 0) {
            details.verifyResult = verifyResult;
        }
    }
    error_ = std::make_exception_ptr(HttpError(kind, std::move(details)));
    finished_ = true;
    wakePending_ = true;
    expire_ = nullptr;
    totalTimer_.cancel();
    idleTimer_.cancel();
    // Dropping the registration, like clearing expire_ and the timers, keeps late events from
    // reaching a finished transfer.
    cancelRegistration_.reset();
}

// Does not look at data already pending: the future completes at the next wakeWaiters() that finds
// bytes or the end. Callers waiting at the same time share one completer.
async::Future<void> CurlTransfer::moreData() {
    if (!dataWaiter_) dataWaiter_.emplace();
    return dataWaiter_->future();
}

void CurlTransfer::wakeWaiters() {
    // The caller holds a reference to this transfer: a resumed coroutine may drop its own.
    wakePending_ = false;
    // Failure completes this future too, so whoever waits for the head must look at error()
    // afterwards.
    if (headComplete_ || finished_) headReady_.complete();
    if (dataWaiter_ && (!pending_.empty() || finished_)) {
        // The completer is taken out first because the resumed coroutine may call moreData() at
        // once and needs a new one.
        auto waiter = std::move(*dataWaiter_);
        dataWaiter_.reset();
        waiter.complete();
    }
    if (finished_) done_.complete();
}

}  // namespace zorv::http::detail
