// Every argument the diagnostics recorder reads from the app is checked: a call of the wrong
// form answers a fixed code and stores nothing.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <functional>

#include "client/shared/config/diagnostics_report_key.h"
#include "tests/host/recorder_harness.h"

namespace zorv::host::testing {
namespace {

using Args = std::function<std::optional<Value>(const std::string& generation)>;

// Stands for a call without any argument, which differs from one that passes null or an empty map.
Args none() {
    return [](const std::string&) { return std::nullopt; };
}

// The text is captured by copy and parsed only when the case runs.
Args json(const std::string& text) {
    return [text](const std::string&) { return Value::parse(text); };
}

// Uses the generation of the running recording unless an override is given, so a case about bad
// events cannot be refused for its generation instead. An empty override means none, so an empty
// generation cannot be tested this way.
Args batchWith(Value events, const std::string& generationOverride = {}) {
    return [events, generationOverride](const std::string& generation) {
        return Value{{"generation", generationOverride.empty() ? generation : generationOverride},
                     {"events", events}};
    };
}

Args configureWith(const std::string& keyId, const std::string& publicKey) {
    return [keyId, publicKey](const std::string&) {
        return Value{{"keyId", keyId}, {"publicKey", publicKey}};
    };
}

std::string toBase64(const QByteArray& der) {
    return der.toBase64().toStdString();
}

// Decodes the built-in key to raw DER, so that the helpers below can change a single byte and keep
// the length.
QByteArray compiledKeyDer() {
    return QByteArray::fromBase64(QByteArray(config::kDiagnosticsReportPublicKey.data(),
                                             config::kDiagnosticsReportPublicKey.size()));
}

// An RSA key of 3064 bits with a four-byte public exponent: its SubjectPublicKeyInfo has the
// same 422 bytes as an RSA-3072 one, so only the bit check can refuse it.
std::string rsa3064KeyOfTheSameLength() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), BN_free);
    // The exponent makes up for the shorter modulus. A 3064-bit modulus takes 383 bytes plus a
    // leading zero, 384, and this exponent 4, which gives 388; a 3072-bit one takes 385 and the
    // usual 65537 takes 3, again 388.
    BN_set_word(exponent.get(), 0x01000001);
    EVP_PKEY* raw = nullptr;
    // Evaluated left to right, so a null context is caught before any call uses it. The set1 call
    // copies the exponent, which therefore stays owned by its unique_ptr.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 3064) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return "keygen failed";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself. QByteArray makes a deep
    // copy, so the buffer can be released before the bytes are encoded.
    const int length = i2d_PUBKEY(key.get(), &der);
    const QByteArray bytes(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return toBase64(bytes);
}

Value envelopes(int count) {
    Value list = Value::array();
    for (int i = 0; i < count; ++i) list.push_back(RecorderHarness::envelope(i));
    return list;
}

// Puts a valid envelope ahead of the bad one. Because the test expects zero stored bytes, it also
// proves that a batch is refused as a whole and its good part is not kept.
Value withBad(const Value& bad) {
    Value list = envelopes(1);
    list.push_back(bad);
    return list;
}

struct ArgumentCase {
    const char* name;
    std::string method;
    // A function and not a value, because the generation is known only once the case has switched
    // recording on.
    Args args;
    std::string code;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) {
    *os << c.name;
}

class RecorderArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Starts from a configured recorder with recording on, so the argument is the only thing that can
// make the call fail. The state afterwards must be the same: nothing stored, nothing counted as
// dropped, recording still on under the same generation.
TEST_P(RecorderArguments, AreRefusedWithAFixedCodeAndStoreNothing) {
    const ArgumentCase& c = GetParam();
    RecorderHarness recorder;
    recorder.configure();
    const Value on = recorder.enable();
    const std::string generation = on["generation"];

    const Outcome outcome = recorder.call(c.method, c.args(generation));
    // The dump is evaluated only when the check fails, that is when there is a value, so the
    // dereference does not touch an empty optional.
    EXPECT_FALSE(outcome.value) << outcome.value->dump();
    EXPECT_EQ(outcome.code, c.code);

    const Value after = recorder.state();
    EXPECT_EQ(after["bytes"], 0);
    EXPECT_EQ(after["dropped"], 0);
    EXPECT_EQ(after["enabled"], true);
    // A refused configure or setRecording call must not restart the recording either, which would
    // show as a new generation.
    EXPECT_EQ(after["generation"], generation);
}

const std::string kId(config::kDiagnosticsReportKeyId);
const std::string kKey(config::kDiagnosticsReportPublicKey);
const std::string kInvalid = "recorder_invalid_arguments";
const std::string kBadKey = "recorder_invalid_public_key";
const std::string kBadEnvelope = "recorder_invalid_envelope";

// Same length as the real key and still valid Base64, so the refusal has to come from reading the
// structure.
std::string notDer() {
    QByteArray der = compiledKeyDer();
    der[0] = 0x31;  // a SET where the SEQUENCE must be
    return toBase64(der);
}

// The compiled key under the RSA-PSS algorithm instead of rsaEncryption (same length).
std::string pssAlgorithm() {
    QByteArray der = compiledKeyDer();
    // Offsets 0 to 3 hold the outer header, 4 and 5 the algorithm header, 6 and 7 the identifier's
    // tag and length, and 8 to 16 the identifier. Offset 16 is therefore its last number, changed
    // from 1 to 10.
    der[16] = 0x0A;  // 1.2.840.113549.1.1.10
    return toBase64(der);
}

// Replaces a character instead of inserting one, so the length stays right. Many Base64 decoders
// skip line breaks, and this case holds the recorder to refusing them.
std::string withLineBreak() {
    std::string text = kKey;
    text[100] = '\n';
    return text;
}

// Several cases are built to get past one check and fail at the next. The 564 exclamation marks
// have the Base64 length of a 422-byte key (141 groups of 4), so the alphabet must refuse them. A
// generation of 32 capital letters is a wrong form, while 32 small ones are well formed and merely
// do not match the recording.
INSTANTIATE_TEST_SUITE_P(
    Recorder, RecorderArguments,
    ::testing::Values(
        ArgumentCase{"configure_no_argument", "configure", none(), kInvalid},
        ArgumentCase{"configure_extra_key", "configure",
                     json(R"({"keyId":"a","publicKey":"b","extra":1})"), kInvalid},
        ArgumentCase{"configure_key_not_text", "configure", json(R"({"keyId":"a","publicKey":5})"),
                     kInvalid},
        ArgumentCase{"configure_empty_key_id", "configure", configureWith("", kKey),
                     "recorder_invalid_key_id"},
        ArgumentCase{"configure_key_id_with_slash", "configure", configureWith("a/b", kKey),
                     "recorder_invalid_key_id"},
        ArgumentCase{"configure_key_id_too_long", "configure",
                     configureWith(std::string(65, 'a'), kKey), "recorder_invalid_key_id"},
        ArgumentCase{"configure_key_short", "configure", configureWith(kId, "AAAA"), kBadKey},
        ArgumentCase{"configure_key_not_base64", "configure",
                     configureWith(kId, std::string(564, '!')), kBadKey},
        ArgumentCase{"configure_key_with_line_break", "configure",
                     configureWith(kId, withLineBreak()), kBadKey},
        ArgumentCase{"configure_key_not_der", "configure", configureWith(kId, notDer()), kBadKey},
        ArgumentCase{"configure_key_pss", "configure", configureWith(kId, pssAlgorithm()), kBadKey},
        ArgumentCase{"configure_rsa_3064", "configure",
                     [](const std::string&) {
                         // The key is generated inside the function, so the slow key generation
                         // happens only when this case runs.
                         return Value{{"keyId", kId}, {"publicKey", rsa3064KeyOfTheSameLength()}};
                     },
                     kBadKey},
        ArgumentCase{"get_state_with_list", "getState", json("[1]"), kInvalid},
        ArgumentCase{"mark_incident_with_map", "markIncident", json(R"({"a":1})"), kInvalid},
        ArgumentCase{"prepare_report_with_text", "prepareReport", json(R"("now")"), kInvalid},
        ArgumentCase{"set_recording_no_argument", "setRecording", none(), kInvalid},
        ArgumentCase{"set_recording_no_extend", "setRecording", json(R"({"enabled":false})"),
                     kInvalid},
        ArgumentCase{"set_recording_enabled_text", "setRecording",
                     json(R"({"enabled":"false","extend":false})"), kInvalid},
        ArgumentCase{"clear_flag_text", "clearDiagnostics", json(R"({"preserveRecording":"true"})"),
                     kInvalid},
        ArgumentCase{"events_not_a_list", "recordEvents", batchWith(Value::object()), kInvalid},
        ArgumentCase{"events_empty", "recordEvents", batchWith(Value::array()),
                     "recorder_invalid_batch"},
        ArgumentCase{"events_33", "recordEvents", batchWith(envelopes(33)),
                     "recorder_batch_too_large"},
        ArgumentCase{"generation_upper_case", "recordEvents",
                     batchWith(envelopes(1), std::string(32, 'A')), kInvalid},
        ArgumentCase{"generation_of_another_recording", "recordEvents",
                     batchWith(envelopes(1), std::string(32, 'a')), "recorder_generation_mismatch"},
        ArgumentCase{"unknown_event", "recordEvents",
                     batchWith(withBad(RecorderHarness::envelope(1, "app.stop"))), kBadEnvelope},
        ArgumentCase{"envelope_extra_key", "recordEvents",
                     batchWith(withBad(Value::parse(R"({"event":"vpn.stage","data":{},"x":1})"))),
                     kBadEnvelope},
        ArgumentCase{
            "data_nested", "recordEvents",
            batchWith(withBad(Value::parse(R"({"event":"vpn.stage","data":{"stage":{"a":1}}})"))),
            kBadEnvelope},
        ArgumentCase{"data_null_value", "recordEvents",
                     batchWith(withBad(Value::parse(R"({"event":"vpn.stage","data":{"a":null}})"))),
                     kBadEnvelope},
        ArgumentCase{"envelope_over_1600_bytes", "recordEvents",
                     batchWith(withBad(Value{{"event", "vpn.stage"},
                                             {"data", {{"nodeName", std::string(1600, 'a')}}}})),
                     "recorder_envelope_too_large"},
        ArgumentCase{"lifecycle_app_start", "recordLifecycleEvents",
                     batchWith(Value::array({RecorderHarness::envelope(2, "app.start")})),
                     kBadEnvelope},
        ArgumentCase{"share_path_number", "shareOrSaveReport", json(R"({"path":7})"), kInvalid},
        ArgumentCase{"share_unknown_path", "shareOrSaveReport", json(R"({"path":"/etc/passwd"})"),
                     "recorder_unknown_report"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnconfiguredCase {
    const char* method;
    Args args;
};

// The arguments are well formed, including a generation of 32 small letters, so the missing
// configuration is the reason for each refusal. One recorder serves all cases, which also shows
// that a refused call does not configure it.
TEST(RecorderArguments, CallsThatNeedTheRecipientFailBeforeConfigure) {
    const UnconfiguredCase cases[] = {
        {"setRecording", json(R"({"enabled":true,"extend":false})")},
        {"recordEvents", batchWith(envelopes(1), std::string(32, 'a'))},
        {"recordLifecycleEvents", batchWith(envelopes(1), std::string(32, 'a'))},
        {"prepareReport", none()},
    };
    RecorderHarness recorder;
    for (const UnconfiguredCase& c : cases) {
        // The empty generation passed here goes unused: the two batches carry an override and the
        // other cases ignore it.
        EXPECT_EQ(recorder.call(c.method, c.args({})).code, "recorder_not_configured") << c.method;
    }
    // Stopping needs no recipient: a revocation must go through at any time.
    EXPECT_EQ(recorder.stop()["enabled"], false);
}

}  // namespace
}  // namespace zorv::host::testing
