/*
 * Registers a handler for each diagnostics method on the fake host and answers from public fields
 * that act as the model. A call goes through answer(): the observer runs first, then a queued
 * reply is used if one waits, and otherwise the model replies, with setRecording changing it. The
 * call history stays in the host; calls(), methodLog() and batches() read it from there.
 */
#include "tests/support/diag_native_recorder.h"

#include <cstdio>

namespace zorv::testing {

namespace {
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
}

DiagNativeRecorder::DiagNativeRecorder(FakeNativeHost& host, async::Clock& clock)
    : host_(host), clock_(clock) {
    for (const char* method :
         {"configure", "getState", "setRecording", "clearDiagnostics", "markIncident",
          "recordEvents", "recordLifecycleEvents", "prepareReport", "shareOrSaveReport"}) {
        script(method);
    }
}

void DiagNativeRecorder::script(const std::string& method) {
    // The handler captures this, so the recorder must still exist whenever the host receives a
    // call on the channel.
    host_.on(kChannel, method, [this](const FakeNativeHost::Call& call) { return answer(call); });
}

DiagNativeRecorder::Value DiagNativeRecorder::stateMap() const {
    Value map = Value::object();
    map["enabled"] = enabled;
    map["available"] = available;
    map["cleanupPending"] = cleanupPending;
    // The flag shows only once recording is off; while it is on there is no stop to confirm.
    map["stopUnconfirmed"] = stopUnconfirmed && !enabled;
    map["expiresAt"] = expiresAtMs ? Value(*expiresAtMs) : Value(nullptr);
    map["bytes"] = bytes;
    map["dropped"] = dropped;
    map["generation"] = generation;
    return map;
}

void DiagNativeRecorder::startRecording() {
    ++recordings_;
    char text[33];
    // The first half is fixed and the second counts recordings, so the first generation ends in
    // 0000000000000001 and the next in 2. The 32 digits and the terminator fill `text` exactly.
    std::snprintf(text, sizeof text, "%016llx%016llx", 0xabcdef0123456789ULL,
                  static_cast<unsigned long long>(recordings_));
    generation = text;
    enabled = true;
    expiresAtMs = clock_.wallNowMs() + kRecordingDays * kDayMs;
}

void DiagNativeRecorder::queue(const std::string& method, Reply reply) {
    queued_[method].push_back(std::move(reply));
}

DiagNativeRecorder::Reply DiagNativeRecorder::answer(const FakeNativeHost::Call& call) {
    // Runs before the queue and the model are read, so whatever it queues or changes already
    // shapes this reply.
    if (observer) observer(call);
    auto& waiting = queued_[call.method];
    if (!waiting.empty()) {
        // A queued reply bypasses the model: one queued for setRecording leaves `enabled` as it
        // was.
        Reply reply = waiting.front();
        waiting.pop_front();
        return reply;
    }
    const auto& m = call.method;
    if (m == "configure" || m == "getState" || m == "clearDiagnostics" || m == "markIncident") {
        return Reply::value(stateMap());
    }
    if (m == "setRecording") {
        const bool on = call.args && call.args->value("enabled", false);
        const bool extend = call.args && call.args->value("extend", false);
        if (on && (!enabled || extend)) {
            if (!enabled) {
                startRecording();
            } else {
                // Extending counts seven days from now, not from the old expiry, and keeps the
                // generation. Switching on again without `extend` changes nothing.
                expiresAtMs = clock_.wallNowMs() + kRecordingDays * kDayMs;
            }
        } else if (!on) {
            enabled = false;
        }
        return Reply::value(stateMap());
    }
    if (m == "recordEvents" || m == "recordLifecycleEvents") return Reply::value(nullptr);
    if (m == "prepareReport") return Reply::value(Value{{"path", reportPath}});
    if (m == "shareOrSaveReport") return Reply::value(shareReply);
    return Reply::notImplemented();
}

std::vector<FakeNativeHost::Call> DiagNativeRecorder::calls(const std::string& method) const {
    std::vector<FakeNativeHost::Call> out;
    for (const auto& c : host_.callsTo(kChannel)) {
        if (c.method == method) out.push_back(c);
    }
    return out;
}

std::vector<std::string> DiagNativeRecorder::methodLog() const {
    std::vector<std::string> out;
    for (const auto& c : host_.callsTo(kChannel)) out.push_back(c.method);
    return out;
}

std::vector<DiagNativeRecorder::Value> DiagNativeRecorder::batches(
    const std::string& method) const {
    std::vector<Value> out;
    // A call without events still adds a default Value, so the indexes match those of
    // calls(method).
    for (const auto& c : calls(method))
        out.push_back(c.args && c.args->contains("events") ? c.args->at("events") : Value());
    return out;
}

}  // namespace zorv::testing
