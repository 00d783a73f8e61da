#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/clock.h"
#include "platform/channels/value.h"
#include "tests/support/fake_native_host.h"

namespace zorv::testing {

// A native diagnostics recorder behind the FakeNativeHost: it answers every method of
// "com.velmarshnetworks/diagnostics" from a small model (switch, availability, expiry,
// generation minted as 32 hex characters per recording) and keeps what it was sent. Tests
// change the model between calls, or queue one-off replies per method (an error, a delayed or
// never-answered reply, a hand-written state) that are used before the model answers again.
class DiagNativeRecorder {
public:
    using Value = channels::Value;
    using Reply = FakeNativeHost::Reply;

    static constexpr char kChannel[] = "com.velmarshnetworks/diagnostics";
    static constexpr std::int64_t kRecordingDays = 7;

    DiagNativeRecorder(FakeNativeHost& host, async::Clock& clock);

    // The model.
    bool available = true;
    bool enabled = false;
    bool cleanupPending = false;
    // Replies to a stop keep reporting the stop as unconfirmed while this is set.
    bool stopUnconfirmed = false;
    std::optional<std::int64_t> expiresAtMs;
    std::string generation;
    std::int64_t bytes = 0;
    std::int64_t dropped = 0;
    std::string reportPath = "/tmp/zorv-diag-test/report-1.zorvdiag";
    Value shareReply = Value{{"status", "saved"}};

    // The reply that the model gives now to getState and friends.
    Value stateMap() const;
    // Starts a new recording now (as a switch-on does): a new generation and expiry.
    void startRecording();

    // Called with every call before it is answered (to change the model or the store at the
    // very moment of a call).
    std::function<void(const FakeNativeHost::Call&)> observer;

    // The next call of `method` gets `reply` instead of the model's answer (queued in order).
    void queue(const std::string& method, Reply reply);

    // Calls received, by method, in order.
    std::vector<FakeNativeHost::Call> calls(const std::string& method) const;
    std::vector<std::string> methodLog() const;
    // Envelopes received through recordEvents / recordLifecycleEvents, one list per call.
    std::vector<Value> batches(const std::string& method = "recordEvents") const;

private:
    Reply answer(const FakeNativeHost::Call& call);
    void script(const std::string& method);

    FakeNativeHost& host_;
    async::Clock& clock_;
    std::map<std::string, std::deque<Reply>> queued_;
    std::uint64_t recordings_ = 0;
};

}  // namespace zorv::testing
