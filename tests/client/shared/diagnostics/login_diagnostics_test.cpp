// Login traces: record layout, clamping to the closed vocabularies, the error classification
// and the operation identifiers.

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <set>
#include <stdexcept>

#include "client/shared/diagnostics/login_diagnostics.h"
#include "platform/async/with_timeout.h"
#include "platform/channels/platform_exception.h"
#include "platform/http/http_error.h"
#include "platform/json/json_error.h"
#include "platform/net/socket_error.h"
#include "platform/net/tls_error.h"

namespace zorv::diagnostics {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Every record a trace made, in order.
struct Sink {
    std::vector<std::pair<DiagnosticEvent, Json>> records;
    // The returned function holds a pointer to this sink, so the sink must outlive the trace and
    // stay where it is. The tests declare it before the trace for that reason.
    LoginDiagnosticRecorder recorder() {
        return
            [this](DiagnosticEvent event, const Json& data) { records.emplace_back(event, data); };
    }
    // Needs at least one record, since back() on an empty vector is undefined. The parameterized
    // tests check the record count first.
    const Json& last() const { return records.back().second; }
};

// The fields that follow the common ones: what a status adds to a record.
Json statusFields(const Json& record) {
    // "httpStatus", "cause", "errorClass" and "reportedReason" are not in this set, so they are
    // what remains for the comparison.
    static const std::set<std::string> kCommon{
        "stage",  "source",  "scope",  "operationId", "phase",
        "target", "attempt", "status", "durationMs",  "addressFamily"};
    // Starts as an object so that a record without extra fields yields {} instead of null. The
    // JSON type keeps insertion order, so the result lists the fields in the order the trace wrote
    // them.
    Json extra = Json::object();
    for (const auto& [key, value] : record.items())
        if (!kCommon.contains(key)) extra[key] = value;
    return extra;
}

// begin() and complete() each write a record, while endpoint() and recordSocketFamily() only
// change what later records carry. Three records therefore result from five calls.
TEST(LoginDiagnostics, RecordsEveryStepWithItsDurationAndEndpoint) {
    Sink sink;
    auto clock = std::make_shared<async::ManualClock>();
    AuthLoginDiagnostics trace(sink.recorder(), "startup_restore", clock);

    trace.begin("tcp_connect");
    // Comes after begin(), so the first record still shows attempt 0 and the target
    // "unclassified"; the new values first appear in the "completed" record.
    trace.endpoint(2, "default_v6");
    trace.recordSocketFamily("ipv6");
    clock->advance(1500ms);
    trace.complete("connection_reused_or_unobserved", 204);
    trace.begin("request");

    ASSERT_EQ(sink.records.size(), 3u);
    for (const auto& [event, data] : sink.records) EXPECT_EQ(event, DiagnosticEvent::authStage);
    // Read from the trace instead of written out, because the number in it comes from a counter
    // shared with the other traces of this process.
    const std::string id = trace.operationId();
    // Comparing the serialized text pins the order of the fields as well as their values, which a
    // comparison by key would not do.
    EXPECT_EQ(sink.records[0].second.dump(),
              R"({"stage":"login_diagnostic","source":"app","scope":"startup_restore",)"
              R"("operationId":")" +
                  id +
                  R"(","phase":"tcp_connect","target":"unclassified",)"
                  R"("attempt":0,"status":"started","durationMs":0})");
    // The duration is the 1500 ms by which the manual clock moved since begin(). "httpStatus" is
    // written before "cause", although complete() takes them the other way round.
    EXPECT_EQ(sink.records[1].second.dump(),
              R"({"stage":"login_diagnostic","source":"app","scope":"startup_restore",)"
              R"("operationId":")" +
                  id +
                  R"(","phase":"tcp_connect","target":"default_v6",)"
                  R"("attempt":2,"status":"completed","durationMs":1500,"addressFamily":"ipv6",)"
                  R"("httpStatus":204,"cause":"connection_reused_or_unobserved"})");
    EXPECT_EQ(sink.records[2].second["durationMs"], 0) << "begin restarts the stopwatch";
    // Unlike the stopwatch, the socket family survives begin(): once known, it is part of the
    // later records too.
    EXPECT_EQ(sink.records[2].second["addressFamily"], "ipv6");
}

// Values outside the vocabularies are replaced or left out, never recorded as given.
struct ClampCase {
    const char* name;
    std::function<void(AuthLoginDiagnostics&)> act;
    // A null here means that the field must be missing from the record, not that it is present
    // with a null value. Fields not listed are not checked.
    Json expected;  // fields of the last record
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ClampCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginDiagnosticsClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(LoginDiagnosticsClamp, KeepsOnlyKnownValues) {
    Sink sink;
    // Uses the default scope and clock, as the clamping cases look at neither durations nor
    // identifiers.
    AuthLoginDiagnostics trace(sink.recorder());
    GetParam().act(trace);
    // Stops the test before last() is called on an empty list.
    ASSERT_FALSE(sink.records.empty());
    for (const auto& [key, value] : GetParam().expected.items()) {
        if (value.is_null()) {
            EXPECT_FALSE(sink.last().contains(key)) << key;
        } else {
            EXPECT_EQ(sink.last()[key], value) << key;
        }
    }
}

// Free text has two fates. Phase, target and attempt are present in each record and fall back to
// "prepare", "unclassified" and 0, while an unknown cause, status, family or reported reason is
// left out. Status 99 and status 700 both fall outside the accepted range, and each is dropped
// without affecting a valid cause or the record itself. The case names become part of the test
// names, so they may contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Vocabularies, LoginDiagnosticsClamp,
    ::testing::Values(ClampCase{"UnknownPhaseIsPrepare",
                                [](auto& t) { t.begin("read_secret_file"); },
                                {{"phase", "prepare"}, {"status", "started"}}},
                      ClampCase{"AttemptOverHundredIsZero",
                                [](auto& t) {
                                    // One above the limit: 101 becomes 0 instead of being cut to
                                    // 100, while the case with attempt 100 further down keeps its
                                    // number. The valid target is kept either way.
                                    t.endpoint(101, "assigned");
                                    t.begin("endpoint_attempt");
                                },
                                {{"attempt", 0}, {"target", "assigned"}}},
                      ClampCase{"NegativeAttemptIsZero",
                                [](auto& t) {
                                    // Negative numbers are replaced by 0 as well, which makes the
                                    // accepted range 0 to 100.
                                    t.endpoint(-1, "current");
                                    t.begin("endpoint_attempt");
                                },
                                {{"attempt", 0}, {"target", "current"}}},
                      ClampCase{"UnknownTargetIsUnclassified",
                                [](auto& t) {
                                    // A host name passed as the target is replaced, so the address
                                    // does not end up in the record.
                                    t.endpoint(100, "api.example.net");
                                    t.begin("endpoint_attempt");
                                },
                                {{"attempt", 100}, {"target", "unclassified"}}},
                      ClampCase{
                          "UnknownCauseAndStatusAreLeftOut",
                          [](auto& t) { t.complete("done_quickly", 700); },
                          {{"status", "completed"}, {"cause", nullptr}, {"httpStatus", nullptr}}},
                      ClampCase{"StatusBelowHundredIsLeftOut",
                                [](auto& t) { t.complete("login_succeeded", 99); },
                                {{"cause", "login_succeeded"}, {"httpStatus", nullptr}}},
                      ClampCase{"OtherFamilyChangesNothing",
                                [](auto& t) {
                                    // A family outside the vocabulary is ignored, not stored as
                                    // unknown, so the earlier "ipv4" stays in the record.
                                    t.recordSocketFamily("ipv4");
                                    t.recordSocketFamily("unix");
                                    t.complete();
                                },
                                {{"addressFamily", "ipv4"}}},
                      ClampCase{"NoFamilyBeforeOneIsKnown",
                                [](auto& t) {
                                    // The match is case-sensitive: "IPv6" is not "ipv6", so no
                                    // family becomes known and the field is absent.
                                    t.recordSocketFamily("IPv6");
                                    t.complete();
                                },
                                {{"addressFamily", nullptr}}},
                      ClampCase{"UnknownReportedReasonIsLeftOut",
                                [](auto& t) { t.failure(nullptr, "err_secret_reason"); },
                                {{"errorClass", "unknown_error"}, {"reportedReason", nullptr}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds the error of a server that answered with a rejection. The status is recorded if it is
// plausible (401 is, 999 is not). The body is never copied; it can only select a fixed cause. "
// WRONG_PASSWORD\n" is trimmed and becomes "api_wrong_password", whereas "NO_ACCOUNT" followed by
// the byte 0xff is not valid text and gives no cause.
http::HttpError badResponse(int status, std::string body) {
    http::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    http::HttpErrorDetails details;
    details.response = std::move(response);
    return http::HttpError(http::HttpErrorKind::BadResponse, std::move(details));
}

// An osErrno of 0 stands for no system error. A ConnectionError with 111 is classed as
// "socket_error" with cause "os_111", but without a number it stays "connection_error". A
// ConnectTimeout keeps its own class in both situations and merely gains the cause, such as
// "os_110".
http::HttpError requestError(http::HttpErrorKind kind, int osErrno = 0) {
    http::HttpErrorDetails details;
    details.osErrno = osErrno;
    return http::HttpError(kind, std::move(details));
}

template <typename E>
std::exception_ptr errorOf(E error) {
    // The error is stored under its static type E, so it must be passed as the concrete class.
    // Passing it through a base class would slice it, and the classifier would see a different
    // type.
    return std::make_exception_ptr(std::move(error));
}

struct FailureCase {
    const char* name;
    // Part of the input to the classification: the same PlatformException gives "platform_storage"
    // in the phase "write_jwt" but "platform_error" in "apply_locale".
    const char* phase;
    // A factory instead of a finished error, so the error is created when the test runs. It may
    // return an empty pointer, which is classed as "unknown_error".
    std::function<std::exception_ptr()> error;
    // If empty, "reportedReason" must be absent from the record. A known key is recorded beside
    // the error class and does not change it.
    std::optional<std::string_view> uiErrorKey;
    // Compared as text, so the order counts: errorClass, httpStatus, cause, reportedReason, with
    // missing fields skipped. An extra field fails the test too.
    const char* expected;  // the status fields of the "failed" record, as compact JSON
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginDiagnosticsFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoginDiagnosticsFailure, ClassifiesWithoutCopyingText) {
    Sink sink;
    AuthLoginDiagnostics trace(sink.recorder());
    trace.begin(GetParam().phase);
    trace.failure(GetParam().error(), GetParam().uiErrorKey);

    // One "started" record from begin() and one "failed" record from failure().
    ASSERT_EQ(sink.records.size(), 2u);
    EXPECT_EQ(sink.last()["status"], "failed");
    EXPECT_EQ(statusFields(sink.last()).dump(), GetParam().expected);
    // Several cases put the word "secret" into a body, an error code or a message. The whole
    // record is searched, including the common fields, since only classes and fixed causes may
    // come through.
    EXPECT_EQ(sink.last().dump().find("secret"), std::string::npos) << "error text leaked";
}

// "WRONG_PASSWORD" has 14 characters, so 114 spaces bring the answer to 128. It is still
// recognized, which shows that the padding is trimmed before the comparison.
const std::string kPaddedAnswer128 = "WRONG_PASSWORD" + std::string(114, ' ');
// One space more makes 129. It would trim to the same word, yet gives no cause, so the length
// limit applies to the raw body before trimming.
const std::string kPaddedAnswer129 = "WRONG_PASSWORD" + std::string(115, ' ');

// The cases cover both sources of network errors, the HTTP client and the raw socket or TLS
// classes, which share class names such as "socket_error" and "tls_handshake". An OS code may be
// negative (-2 gives "os_-2"), but INT_MIN is out of range and is left out while the class stays.
// Malformed JSON is a "format_error" and a value of the wrong type a "type_error". A known answer
// must match exactly after trimming: "Email not verified" in that spelling yields no cause.
INSTANTIATE_TEST_SUITE_P(
    ErrorClasses, LoginDiagnosticsFailure,
    ::testing::Values(
        FailureCase{
            "RefusedRequestIsSocketError", "http_request",
            [] { return errorOf(requestError(http::HttpErrorKind::ConnectionError, 111)); },
            "err_generic",
            R"({"errorClass":"socket_error","cause":"os_111","reportedReason":"err_generic"})"},
        FailureCase{"RefusedSocketOfTheApiClient", "tcp_connect",
                    [] { return errorOf(net::SocketError("connect_failed", 111)); }, std::nullopt,
                    R"({"errorClass":"socket_error","cause":"os_111"})"},
        FailureCase{"ConnectionErrorWithoutErrno", "http_request",
                    [] { return errorOf(requestError(http::HttpErrorKind::ConnectionError)); },
                    std::nullopt, R"({"errorClass":"connection_error"})"},
        FailureCase{
            "WrongPasswordAnswer", "http_request",
            [] { return errorOf(badResponse(401, " WRONG_PASSWORD\n")); }, "err_wrong_password",
            R"({"errorClass":"http_rejected","httpStatus":401,"cause":"api_wrong_password","reportedReason":"err_wrong_password"})"},
        FailureCase{
            "AnswerOf128CharactersIsCompared", "http_request",
            [] { return errorOf(badResponse(401, kPaddedAnswer128)); }, std::nullopt,
            R"({"errorClass":"http_rejected","httpStatus":401,"cause":"api_wrong_password"})"},
        FailureCase{"AnswerOf129CharactersIsNot", "http_request",
                    [] { return errorOf(badResponse(401, kPaddedAnswer129)); }, std::nullopt,
                    R"({"errorClass":"http_rejected","httpStatus":401})"},
        FailureCase{"AnswersMatchExactly", "http_request",
                    [] { return errorOf(badResponse(403, "Email not verified")); }, std::nullopt,
                    R"({"errorClass":"http_rejected","httpStatus":403})"},
        FailureCase{
            "LastKnownAnswer", "http_request",
            [] { return errorOf(badResponse(423, "\tREFUND_LOCKED\r\n")); }, std::nullopt,
            R"({"errorClass":"http_rejected","httpStatus":423,"cause":"api_refund_locked"})"},
        FailureCase{"BodyThatIsNotText", "http_request",
                    [] { return errorOf(badResponse(400, "NO_ACCOUNT\xff")); }, std::nullopt,
                    R"({"errorClass":"http_rejected","httpStatus":400})"},
        FailureCase{"UnreasonableStatusIsLeftOut", "http_request",
                    [] { return errorOf(badResponse(999, "secret body")); }, std::nullopt,
                    R"({"errorClass":"http_rejected"})"},
        FailureCase{"BadCertificate", "http_request",
                    [] { return errorOf(requestError(http::HttpErrorKind::BadCertificate)); },
                    std::nullopt, R"({"errorClass":"tls_certificate"})"},
        FailureCase{"ConnectTimeoutKeepsErrno", "http_request",
                    [] { return errorOf(requestError(http::HttpErrorKind::ConnectTimeout, 110)); },
                    std::nullopt, R"({"errorClass":"connection_timeout","cause":"os_110"})"},
        FailureCase{"ReceiveTimeout", "http_request",
                    [] { return errorOf(requestError(http::HttpErrorKind::ReceiveTimeout)); },
                    std::nullopt, R"({"errorClass":"receive_timeout"})"},
        FailureCase{"Cancelled", "http_request",
                    [] { return errorOf(requestError(http::HttpErrorKind::Cancelled)); },
                    std::nullopt, R"({"errorClass":"cancelled"})"},
        FailureCase{"TlsFailureOfTheClient", "http_request",
                    [] { return errorOf(requestError(http::HttpErrorKind::TlsError)); },
                    std::nullopt, R"({"errorClass":"tls_handshake"})"},
        FailureCase{"OtherRequestError", "http_request",
                    [] { return errorOf(requestError(http::HttpErrorKind::ProtocolError)); },
                    std::nullopt, R"({"errorClass":"http_client_unknown"})"},
        FailureCase{"TlsErrorOfTheApiClient", "tls_handshake",
                    [] { return errorOf(net::TlsHandshakeError("tls_handshake_failed", {}, 104)); },
                    std::nullopt, R"({"errorClass":"tls_handshake","cause":"os_104"})"},
        FailureCase{"NegativeOsCode", "session_fetch",
                    [] { return errorOf(net::SocketError("resolve_failed", -2)); }, std::nullopt,
                    R"({"errorClass":"socket_error","cause":"os_-2"})"},
        FailureCase{"OsCodeTooLarge", "session_fetch",
                    [] { return errorOf(net::SocketError("socket_failed", INT_MIN)); },
                    std::nullopt, R"({"errorClass":"socket_error"})"},
        FailureCase{"WaitLimit", "login_result", [] { return errorOf(async::TimeoutError()); },
                    std::nullopt, R"({"errorClass":"wall_clock_timeout"})"},
        FailureCase{"UnreadableJson", "response_decode",
                    [] { return errorOf(json::JsonError(json::kMalformed)); }, std::nullopt,
                    R"({"errorClass":"format_error"})"},
        FailureCase{"JsonOfTheWrongShape", "user_decode",
                    [] { return errorOf(json::JsonError(json::kWrongType)); }, std::nullopt,
                    R"({"errorClass":"type_error"})"},
        FailureCase{
            "PlatformErrorWhileWriting", "write_jwt",
            [] { return errorOf(channels::PlatformException("secret_code", "secret text")); },
            std::nullopt, R"({"errorClass":"platform_storage"})"},
        FailureCase{"KeychainFailureWhileWriting", "write_password",
                    [] { return errorOf(CodedError("secure_storage_access_denied")); },
                    std::nullopt, R"({"errorClass":"platform_storage"})"},
        FailureCase{"PlatformErrorElsewhere", "apply_locale",
                    [] { return errorOf(channels::PlatformException("secret_code")); },
                    std::nullopt, R"({"errorClass":"platform_error"})"},
        FailureCase{"AnyOtherError", "publish_session",
                    [] { return errorOf(std::runtime_error("secret text")); }, std::nullopt,
                    R"({"errorClass":"unknown_error"})"},
        FailureCase{"NoErrorAtAll", "publish_session", [] { return std::exception_ptr(); },
                    std::nullopt, R"({"errorClass":"unknown_error"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Identifier numbers of a fresh trace of the given scope.
long long idNumber(const AuthLoginDiagnostics& trace) {
    // The prefixes contain underscores themselves, so the number starts after the last one:
    // "auth_login_12" gives 12.
    const std::string& id = trace.operationId();
    return std::stoll(id.substr(id.rfind('_') + 1));
}

// The counters are shared by the whole process and other tests use them too, so the checks compare
// differences instead of fixed numbers. If the first trace gets N and socketA gets M, then socketB
// gets M + 1, unknownScope N + 1 and restore N + 2.
TEST(LoginDiagnostics, DrawsIdentifiersFromTwoCountersByRequestedScope) {
    // Created first to mark where the login counter stands. The number is drawn in the
    // constructor, so the order of these five declarations is part of the test.
    AuthLoginDiagnostics loginBefore;
    AuthLoginDiagnostics socketA({}, "api_socket_unmapped_request");
    AuthLoginDiagnostics socketB({}, "api_socket_unmapped_request");
    // A scope outside the vocabulary is replaced by "manual_login" and draws from the login
    // counter, as the checks below show.
    AuthLoginDiagnostics unknownScope({}, "background_sync");
    AuthLoginDiagnostics restore({}, "startup_restore");

    EXPECT_EQ(socketA.scope(), "api_socket_unmapped_request");
    EXPECT_TRUE(socketA.operationId().starts_with("api_socket_"));
    EXPECT_TRUE(socketB.operationId().starts_with("api_socket_"));
    EXPECT_EQ(idNumber(socketB), idNumber(socketA) + 1);

    EXPECT_EQ(unknownScope.scope(), "manual_login");
    EXPECT_TRUE(loginBefore.operationId().starts_with("auth_login_"));
    EXPECT_TRUE(unknownScope.operationId().starts_with("auth_login_"));
    EXPECT_EQ(idNumber(unknownScope), idNumber(loginBefore) + 1)
        << "socket traces must not move the login counter";
    // A "startup_restore" trace shares the login counter, so it follows directly after the trace
    // with the unknown scope.
    EXPECT_EQ(idNumber(restore), idNumber(loginBefore) + 2);
}

// Diagnostics must not disturb a login: what the recorder throws does not leave the trace.
TEST(LoginDiagnostics, SwallowsAFailingRecorder) {
    int calls = 0;
    AuthLoginDiagnostics trace([&calls](DiagnosticEvent, const Json&) {
        ++calls;
        throw std::runtime_error("recorder broke");
    });
    trace.begin("prepare");
    trace.complete("completed");
    trace.failure(std::make_exception_ptr(std::runtime_error("x")));
    // Three calls also show that the trace goes on using the recorder after it has thrown, instead
    // of switching it off at the first failure.
    EXPECT_EQ(calls, 3);

    AuthLoginDiagnostics silent;  // no recorder: every operation still works
    silent.begin("prepare");
    // Combines the two empty inputs, no recorder and no error, and must neither throw nor crash.
    silent.failure(nullptr);
    // The phase is tracked even when there is nobody to record it, and failure() leaves it
    // unchanged.
    EXPECT_EQ(silent.phase(), "prepare");
}

}  // namespace
}  // namespace zorv::diagnostics
