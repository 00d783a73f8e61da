// Behaviour that needs no peer: request checks, the success helper, cancel tokens, opening
// libcurl.
#include <gtest/gtest.h>

#include <functional>

#include "platform/async/run_task.h"
#include "platform/http/curl_library.h"
#include "platform/http/http_client.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/support/http_fake_client.h"

namespace zorv::http {
namespace {

using namespace testutil;
using async::runTask;

// Each case breaks one thing in a request that is otherwise valid, so the rejection can be put
// down to that one change.
struct InvalidCase {
    const char* name;
    std::function<void(HttpRequest&)> spoil;
};

void PrintTo(const InvalidCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpClientInvalidRequests : public ::testing::TestWithParam<InvalidCase> {};

// Sends the same spoiled request through send and open, since both entry points must apply the
// checks.
TEST_P(HttpClientInvalidRequests, FailBeforeAnyConnection) {
    auto client = createHttpClient();
    // A port nobody should ever reach: the request must fail before connecting.
    auto request = HttpRequest::get("http://127.0.0.1:9/path");
    GetParam().spoil(request);

    const auto sent = runTask(failureOf(client->send(request)), kTestLimit);
    const auto opened = runTask(failureOf(client->open(request)), kTestLimit);

    ASSERT_TRUE(sent && opened);
    EXPECT_EQ(sent->code(), "invalid_request");
    EXPECT_EQ(opened->code(), "invalid_request");
    EXPECT_FALSE(sent->timing().tcpConnected);
}

// The cases cover the URL, the method, the headers and the connect target. A line break in a
// method or header value would end its line in an HTTP/1.1 head and start another, so it has to be
// refused and not passed on.
INSTANTIATE_TEST_SUITE_P(
    Spoilers, HttpClientInvalidRequests,
    ::testing::Values(
        InvalidCase{"OtherScheme", [](HttpRequest& r) { r.url = "ftp://127.0.0.1:9/file"; }},
        InvalidCase{"NoScheme", [](HttpRequest& r) { r.url = "127.0.0.1:9/path"; }},
        InvalidCase{"NoHost", [](HttpRequest& r) { r.url = "https://"; }},
        InvalidCase{"LowerCaseMethod", [](HttpRequest& r) { r.method = "get"; }},
        InvalidCase{"MethodWithSpace", [](HttpRequest& r) { r.method = "GET /x HTTP/1.1\r\nX:"; }},
        InvalidCase{"EmptyMethod", [](HttpRequest& r) { r.method = ""; }},
        InvalidCase{"HeaderNameWithSpace", [](HttpRequest& r) { r.setHeader("Bad Name", "v"); }},
        InvalidCase{"HeaderValueWithLineBreak",
                    [](HttpRequest& r) { r.setHeader("X-A", "v\r\nInjected: 1"); }},
        InvalidCase{"ConnectToHostName",
                    [](HttpRequest& r) {
                        // The connect target must be a numeric address; a host name is refused
                        // even with a valid port.
                        r.connectTo = ConnectTarget{"example.com", 443};
                    }},
        InvalidCase{"ConnectToBracketedV6",
                    [](HttpRequest& r) {
                        // Brackets around an IPv6 address belong to URL syntax and are not part of
                        // the address itself.
                        r.connectTo = ConnectTarget{"[::1]", 443};
                    }},
        InvalidCase{"ConnectToPortZero",
                    [](HttpRequest& r) {
                        r.connectTo = ConnectTarget{"127.0.0.1", 0};
                    }},
        InvalidCase{"ConnectToPortTooHigh",
                    [](HttpRequest& r) {
                        // One more than 65535, the highest port that fits in 16 bits.
                        r.connectTo = ConnectTarget{"127.0.0.1", 65536};
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
    int status;
    bool passes;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.status;
}

class EnsureSuccess : public ::testing::TestWithParam<StatusCase> {};

// A 2xx response comes back with its body unchanged. Another status throws an error that carries
// the response, so a caller can still read the server's explanation.
TEST_P(EnsureSuccess, PassesOnly2xxAndCarriesTheRejectedResponse) {
    HttpResponse response;
    response.status = GetParam().status;
    response.headers = {{"Content-Type", "text/plain"}};
    // The leading space and the trailing newline would be lost if the body were trimmed on its way
    // into the error.
    response.body = " WRONG_PASSWORD\n";
    if (GetParam().passes) {
        EXPECT_EQ(ensureSuccess(response).body, response.body);
        return;
    }
    try {
        ensureSuccess(response);
        // Reached only if nothing was thrown; without it, a missing exception would let the test
        // pass.
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.code(), "bad_response");
        EXPECT_EQ(e.kind(), HttpErrorKind::BadResponse);
        EXPECT_EQ(e.status(), GetParam().status);
        ASSERT_TRUE(e.response().has_value());
        EXPECT_EQ(e.response()->body, " WRONG_PASSWORD\n");
        // Set as "Content-Type" and looked up in lower case: header names compare without regard
        // to case.
        EXPECT_EQ(e.response()->header("content-type"), "text/plain");
    }
}

// 199 and 200, and 299 and 300, sit on either side of the two ends of the accepted range.
INSTANTIATE_TEST_SUITE_P(Statuses, EnsureSuccess,
                         ::testing::Values(StatusCase{199, false}, StatusCase{200, true},
                                           StatusCase{204, true}, StatusCase{299, true},
                                           StatusCase{300, false}, StatusCase{401, false},
                                           StatusCase{503, false}));

TEST(EnsureSuccessBound, KeepsABoundedBodyInTheError) {
    HttpResponse response;
    response.status = 500;
    // Ten bytes over the bound, so the size expected below can only come from cutting the body.
    response.body = std::string(HttpError::kMaxErrorBodyBytes + 10, 'e');
    try {
        ensureSuccess(response);
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.response()->body.size(), HttpError::kMaxErrorBodyBytes);
    }
}

// Follows one token through its life: listeners are added, one is withdrawn, the token is
// cancelled twice, and one more listener comes too late.
TEST(CancelTokenTest, RunsLiveListenersOnceInOrderAndLateOnesAtOnce) {
    CancelToken token;
    std::vector<std::string> calls;
    // onCancel returns a handle that keeps the listener registered, so it must be stored for as
    // long as the call is wanted. Resetting the handle of "dropped" before the cancel is what
    // keeps that name out of the list.
    auto first = token.onCancel([&]() { calls.push_back("first"); });
    auto dropped = token.onCancel([&]() { calls.push_back("dropped"); });
    auto second = token.onCancel([&]() { calls.push_back("second"); });
    dropped.reset();
    // Taken before the cancel, to show that copies share their state.
    const CancelToken copy = token;

    token.cancel();
    // The second cancel must not run the listeners again.
    token.cancel();
    EXPECT_TRUE(copy.isCancelled());
    // The token is already cancelled, so this listener runs inside the onCancel call itself.
    auto late = token.onCancel([&]() { calls.push_back("late"); });

    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "late"}));
}

// Takes the fake through its behaviours in a fixed order and adds one string for each result. The
// test compares the whole list, so a new step here needs a new entry there.
QCoro::Task<std::vector<std::string>> driveFake(testing::FakeHttpClient* fake) {
    std::vector<std::string> seen;
    const auto scripted = co_await fake->send(HttpRequest::get("https://api.test/users"));
    seen.push_back(std::to_string(scripted.status) + ":" + scripted.body);
    const auto failed =
        co_await failureOf(fake->send(HttpRequest::post("https://api.test/users/login")));
    seen.push_back(failed ? failed->code() + ":" + std::to_string(failed->osErrno()) : "no_error");
    auto big = HttpRequest::get("https://api.test/big");
    // The scripted body "abcdef" is longer than this cap of 3. The first read yields "abc" and the
    // second fails with body_too_large.
    big.maxBodyBytes = 3;
    auto stream = co_await fake->open(big);
    seen.push_back(*co_await stream->next());
    const auto overCap = co_await failureOf(stream->next());
    seen.push_back(overCap ? overCap->code() : "no_error");
    const auto unscripted = co_await fake->send(HttpRequest::get("https://api.test/other"));
    seen.push_back(std::to_string(unscripted.status));
    // Closed last, because requests after this point are refused even when their URL has a
    // scripted answer.
    fake->close();
    const auto closed = co_await failureOf(fake->send(HttpRequest::get("https://api.test/users")));
    seen.push_back(closed ? closed->code() : "no_error");
    co_return seen;
}

TEST(FakeHttpClientTest, AnswersFromItsScriptAndRecordsRequests) {
    testing::FakeHttpClient fake;
    fake.reply("GET", "https://api.test/users", 200, "{}");
    // The details given here must come back unchanged in the error, which driveFake shows by
    // joining the code and the errno.
    fake.fail("POST", "https://api.test/users/login", HttpErrorKind::ConnectionError,
              {.osErrno = 111});
    fake.reply("GET", "https://api.test/big", 200, "abcdef");

    const auto seen = runTask(driveFake(&fake), kTestLimit);

    EXPECT_EQ(seen, (std::vector<std::string>{"200:{}", "connection_error:111", "abc",
                                              "body_too_large", "404", "client_closed"}));
    // Four and not five: the request made after close is not recorded. The one without a scripted
    // answer is, although it got a 404.
    ASSERT_EQ(fake.requests().size(), 4u);
    EXPECT_EQ(fake.requests()[1].method, "POST");
}

// libcurl is opened by the first request. The library the client was built against opens with
// every function the client calls, and they work; a file that is missing, or is a library
// without them, is refused with the reason.
TEST(CurlLibraryTest, OpensTheBuiltAgainstLibraryAndRefusesOthers) {
    const detail::CurlLibrary* curl = detail::curlLibrary();
    ASSERT_NE(curl, nullptr);
    // A second call must return the same object, not load the library again.
    EXPECT_EQ(detail::curlLibrary(), curl);
    CURLU* url = curl->url();
    ASSERT_NE(url, nullptr);
    // libcurl allocates the text it stores here, so it has to be released with the library's own
    // free function.
    char* scheme = nullptr;
    EXPECT_EQ(curl->url_set(url, CURLUPART_URL, "https://api.test/users", 0), CURLUE_OK);
    ASSERT_EQ(curl->url_get(url, CURLUPART_SCHEME, &scheme, 0), CURLUE_OK);
    EXPECT_STREQ(scheme, "https");
    curl->free(scheme);
    curl->url_cleanup(url);

    struct Refused {
        const char* file;
        const char* reason;
    };
    // The first file doesn't exist, so the message must name it. The second is the math library of
    // glibc systems: it can be opened but lacks the curl functions, so the message must name the
    // first one not found.
    for (const auto& [file, reason] : {Refused{"libzorv-no-such-library.so", "libzorv-no-such-library.so"},
                                       Refused{"libm.so.6", "no function curl_global_init"}}) {
        std::string error;
        EXPECT_FALSE(detail::loadCurlLibrary(file, &error)) << file;
        // Looks for the reason anywhere in the message, since the words around it may come from
        // the system's loader.
        EXPECT_NE(error.find(reason), std::string::npos) << file << ": " << error;
    }
}

}  // namespace
}  // namespace zorv::http
