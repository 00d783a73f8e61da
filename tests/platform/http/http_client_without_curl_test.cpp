// A process in which libcurl cannot be opened: every request fails with "unknown_error", at once
// and without touching the network, and the client stays usable and closes cleanly. A program of
// its own, because the library is opened once per process.
#include <gtest/gtest.h>

#include "platform/async/run_task.h"
#include "platform/http/curl_library.h"
#include "platform/http/http_client.h"
#include "tests/platform/http/http_test_util.h"

namespace zorv::http {
namespace {

using namespace testutil;
using async::runTask;

TEST(HttpClientWithoutCurlTest, EveryRequestFailsWithUnknownError) {
    detail::setCurlLibraryFile("libzorv-no-such-library.so");
    auto client = createHttpClient();
    const auto request = HttpRequest::get("http://127.0.0.1:9/path");

    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto sent = runTask(failureOf(client->send(request)), kTestLimit);
        const auto opened = runTask(failureOf(client->open(request)), kTestLimit);
        ASSERT_TRUE(sent && opened) << "attempt " << attempt;
        EXPECT_EQ(sent->code(), "unknown_error");
        EXPECT_EQ(opened->code(), "unknown_error");
        EXPECT_FALSE(sent->timing().tcpConnected);
    }
    EXPECT_EQ(detail::curlLibrary(), nullptr);
    client->close();
    const auto closed = runTask(failureOf(client->send(request)), kTestLimit);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code(), "client_closed");
}

}  // namespace
}  // namespace zorv::http
