#pragma once
// A scripted process store for the helper's tests: no real process is involved. Match answers
// come from a script (one answer per call, the last one repeating) or a function of the
// record; every signal is logged; capture and find answer what the test set, or fail.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lease/mac_proxy_stores.h"

namespace sentrel::test {

class FakeProcessStore : public MacProxyProcessStore {
public:
    struct SentSignal {
        MacProxyProcessRecord record;
        std::int32_t signalNumber = 0;
    };

    // The record capture() makes for a pid: fixed start time derived from the pid.
    static MacProxyProcessRecord recordFor(std::int32_t pid, const std::string& executablePath,
                                           const std::string& configPath);

    // Match answers: each call takes the next answer; the last answer repeats (default: owned).
    void scriptMatches(std::vector<MacProxyProcessMatch> answers);
    // Overrides the script when set.
    void setMatcher(std::function<MacProxyProcessMatch(const MacProxyProcessRecord&)> matcher);
    // The answer of signal() (default true); `onSignal` runs after each logged signal, so that a
    // test can let the process exit on SIGTERM.
    void setSignalResult(bool delivered);
    void onSignal(std::function<void(std::int32_t signalNumber)> hook);
    void setFindResult(std::vector<MacProxyProcessRecord> records);
    // capture and find throw MacProxyLeaseError(code) while set (an empty optional clears it).
    void setCaptureFailure(std::optional<std::string> code);
    void setFindFailure(std::optional<std::string> code);

    std::vector<SentSignal> signals() const;
    int matchCalls() const;
    int captureCalls() const;
    int findCalls() const;

    // MacProxyProcessStore
    MacProxyProcessRecord capture(std::int32_t pid, const std::string& executablePath,
                                  const std::string& configPath) override;
    MacProxyProcessMatch match(const MacProxyProcessRecord& record) override;
    bool signal(const MacProxyProcessRecord& record, std::int32_t signalNumber) override;
    std::vector<MacProxyProcessRecord> find(const MacProxyLaunchRecord& launch) override;

private:
    mutable std::recursive_mutex mutex_;
    std::vector<MacProxyProcessMatch> script_{MacProxyProcessMatch::owned};
    std::size_t scriptIndex_ = 0;
    std::function<MacProxyProcessMatch(const MacProxyProcessRecord&)> matcher_;
    bool signalResult_ = true;
    std::function<void(std::int32_t)> onSignal_;
    std::vector<MacProxyProcessRecord> findResult_;
    std::optional<std::string> captureFailure_;
    std::optional<std::string> findFailure_;
    std::vector<SentSignal> signals_;
    int matchCalls_ = 0;
    int captureCalls_ = 0;
    int findCalls_ = 0;
};

}  // namespace sentrel::test
