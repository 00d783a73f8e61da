/*
 * Turns the device summary into the data of an appStart record. record() stops early when
 * recording is off; otherwise it captures the recorder, fetches the summary, passes it through
 * build(), adds the source and hands over the result. build() is static and works only from its
 * arguments, checking device values one at a time so that a refused value costs only its own
 * field.
 */
#include "client/shared/diagnostics/diagnostic_app_summary.h"

#include <algorithm>
#include <array>
#include <utility>

#include "client/shared/diagnostics/diagnostic_safe_data.h"
#include "client/shared/network/check_endpoint_override.h"
#include "platform/json/json_read.h"

namespace zorv::diagnostics {

namespace {

constexpr std::size_t kBuildSourceIdChars = 64;

// The first `maxUnits` UTF-16 code units of UTF-8 text, cut at a character boundary.
std::string cutToUtf16Units(const std::string& text, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the length, so the text is expected to be valid UTF-8.
        // Four-byte characters need a surrogate pair and count as two units: after 255 ASCII
        // characters an emoji would make 257, so with a limit of 256 it is dropped whole.
        const std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        const std::size_t add = len == 4 ? 2 : 1;
        if (units + add > maxUnits) break;
        units += add;
        i += len;
    }
    // A sequence broken off at the end can carry i past the text, as a final lone 0xE2 advances it
    // by 3; the minimum brings it back.
    return text.substr(0, std::min(i, text.size()));
}

// Wraps a value under the key it will be stored under, so the safety check sees the pair as the
// record would hold it.
json::Value singleEntry(const char* key, const json::Value& value) {
    json::Value map = json::Value::object();
    map[key] = value;
    return map;
}

}  // namespace

DiagnosticAppSummary::DiagnosticAppSummary(DiagnosticLifetime& life,
                                           const DiagnosticRecordingStatus& status,
                                           DiagnosticDelivery& delivery,
                                           std::function<json::Value()> deviceInfo,
                                           std::string buildSourceId)
    : life_(life),
      status_(status),
      delivery_(delivery),
      deviceInfo_(std::move(deviceInfo)),
      buildSourceId_(std::move(buildSourceId)) {}

QCoro::Task<void> DiagnosticAppSummary::record(std::string source) {
    auto self = life_.hold(this);
    if (!status_.state.enabled) co_return;
    // Nothing below suspends, so the enabled check still holds when the recorder is called. A
    // throw from the device summary or the recorder drops this one record and does not reach the
    // caller.
    try {
        auto recorder = delivery_.captureRecorder();
        // The client report answers synchronously from cached facts, so there is no wait to
        // bound here.
        json::Value info = deviceInfo_ ? deviceInfo_() : json::Value::object();
        auto data = build(info, buildSourceId_, vpn::checkEndpointOverride().has_value());
        data["source"] = source;
        recorder(DiagnosticEvent::appStart, data);
    } catch (...) {
    }
}

json::Value DiagnosticAppSummary::build(const json::Value& info, std::string_view buildSourceId,
                                        bool checkEndpointsOverridden) {
    json::Value data = json::Value::object();
    data["stage"] = "environment_snapshot";
    const auto* os = json::member(info, "os");
    // The record's platform comes from "os", not from the summary's own "platform" key. It is
    // always written, as "unknown" when the value is missing or refused.
    data["platform"] =
        os && isSafeDiagnosticData(singleEntry("platform", *os)) ? *os : json::Value("unknown");
    // The length test also rejects the empty default, for which all_of alone would be true.
    const bool hexId64 = buildSourceId.size() == kBuildSourceIdChars &&
                         std::all_of(buildSourceId.begin(), buildSourceId.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
    if (hexId64) data["buildSourceId"] = std::string(buildSourceId);
    // Pairs of summary key and record key; the last two are renamed on the way.
    static constexpr std::array<std::pair<const char*, const char*>, 5> kFields = {{
        {"osVersion", "osVersion"},
        {"appVersion", "appVersion"},
        {"build", "build"},
        {"deviceModel", "model"},
        {"network", "networkType"},
    }};
    for (const auto& [from, to] : kFields) {
        const auto* v = json::member(info, from);
        // get_ref below throws for a value that is not a string, so other types are skipped first.
        if (!v || !v->is_string()) continue;
        json::Value cut = cutToUtf16Units(v->get_ref<const std::string&>(), kMaxTextUnits);
        // The check runs on the shortened text, which is exactly what gets stored.
        if (isSafeDiagnosticData(singleEntry(to, cut))) data[to] = std::move(cut);
    }
    if (checkEndpointsOverridden) data["checkEndpoints"] = "overridden";
    return data;
}

}  // namespace zorv::diagnostics
