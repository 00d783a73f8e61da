#pragma once

// A diagnostics recorder served by a real NativeChannelRouter and called by the app's real
// MethodChannel over the host seam, on a manual clock and in a throw-away directory.

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>

#include "host/diagnostics/recorder_options.h"
#include "host/native_channel_router.h"
#include "platform/async/clock.h"
#include "platform/channels/host_messenger.h"
#include "platform/channels/value.h"

namespace zorv::host::testing {

using channels::Value;

// What one call ended with: the reply value, or the error code ("not_implemented" for a
// not-implemented answer).
struct Outcome {
    std::optional<Value> value;
    std::string code;
};

class RecorderHarness {
public:
    explicit RecorderHarness(std::int64_t recordBudgetBytes = kDefaultRecordBudgetBytes);
    ~RecorderHarness();

    Outcome call(const std::string& method, std::optional<Value> args = std::nullopt);
    // The reply of a call expected to succeed; a failure is reported and null returned.
    Value ok(const std::string& method, std::optional<Value> args = std::nullopt);

    // configure with the compiled-in development recipient; then switch recording on and
    // return the state.
    Value configure();
    Value enable(bool extend = false);
    Value stop();
    Value state() { return ok("getState"); }

    // A batch of `count` distinct envelopes ("vpn.stage", numbered from `first`).
    static Value batch(const std::string& generation, int count, int first = 0);
    static Value envelope(int number, const std::string& event = "vpn.stage");

    // A new recorder over the same directory, as after a restart of the host.
    void restart();

    async::ManualClock& clock() { return *clock_; }
    const RecorderOptions& options() const { return options_; }

private:
    QTemporaryDir dir_;
    RecorderOptions options_;
    std::shared_ptr<async::ManualClock> clock_;
    std::unique_ptr<NativeChannelRouter> router_;
    std::unique_ptr<channels::HostMessenger> app_;
};

}  // namespace zorv::host::testing
