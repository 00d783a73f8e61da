/*
 * Answers a process store's capture, match, signal and find calls from values a test has set, and
 * counts or logs them. One mutex guards the state, so a test can change answers while another
 * thread uses the store. The matcher and the signal hook run with that mutex held; because it is
 * recursive, they may call the store again from the same thread, for instance to change the match
 * answer once a signal arrives.
 */
#include "support/fake_process_store.h"

#include "core/mac_proxy_errors.h"

namespace sentrel::test {

MacProxyProcessRecord FakeProcessStore::recordFor(std::int32_t pid,
                                                  const std::string& executablePath,
                                                  const std::string& configPath) {
    // The same pid and paths give equal records, so a test can build the expected one itself; pid
    // 42 gets 1700000042.
    return MacProxyProcessRecord{pid, 1'700'000'000ULL + static_cast<std::uint32_t>(pid), 250'000,
                                 executablePath, configPath};
}

void FakeProcessStore::scriptMatches(std::vector<MacProxyProcessMatch> answers) {
    std::lock_guard lock(mutex_);
    // match() indexes the script without checking for an empty one, so an empty list becomes a
    // single owned answer.
    script_ = answers.empty() ? std::vector<MacProxyProcessMatch>{MacProxyProcessMatch::owned}
                              : std::move(answers);
    scriptIndex_ = 0;
}

void FakeProcessStore::setMatcher(
    std::function<MacProxyProcessMatch(const MacProxyProcessRecord&)> matcher) {
    std::lock_guard lock(mutex_);
    matcher_ = std::move(matcher);
}

void FakeProcessStore::setSignalResult(bool delivered) {
    std::lock_guard lock(mutex_);
    signalResult_ = delivered;
}

void FakeProcessStore::onSignal(std::function<void(std::int32_t)> hook) {
    std::lock_guard lock(mutex_);
    onSignal_ = std::move(hook);
}

void FakeProcessStore::setFindResult(std::vector<MacProxyProcessRecord> records) {
    std::lock_guard lock(mutex_);
    findResult_ = std::move(records);
}

void FakeProcessStore::setCaptureFailure(std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    captureFailure_ = std::move(code);
}

void FakeProcessStore::setFindFailure(std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    findFailure_ = std::move(code);
}

std::vector<FakeProcessStore::SentSignal> FakeProcessStore::signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
}

int FakeProcessStore::matchCalls() const {
    std::lock_guard lock(mutex_);
    return matchCalls_;
}

int FakeProcessStore::captureCalls() const {
    std::lock_guard lock(mutex_);
    return captureCalls_;
}

int FakeProcessStore::findCalls() const {
    std::lock_guard lock(mutex_);
    return findCalls_;
}

MacProxyProcessRecord FakeProcessStore::capture(std::int32_t pid, const std::string& executablePath,
                                                const std::string& configPath) {
    std::lock_guard lock(mutex_);
    ++captureCalls_;
    // The count has already risen, so failed captures are included; find() does the same.
    if (captureFailure_) failLease(*captureFailure_);
    return recordFor(pid, executablePath, configPath);
}

MacProxyProcessMatch FakeProcessStore::match(const MacProxyProcessRecord& record) {
    std::lock_guard lock(mutex_);
    ++matchCalls_;
    // With a matcher set, the script position does not move.
    if (matcher_) return matcher_(record);
    const auto answer = script_[scriptIndex_];
    // Stops at the last entry: a script of two answers gives first, second, second and so on.
    if (scriptIndex_ + 1 < script_.size()) ++scriptIndex_;
    return answer;
}

bool FakeProcessStore::signal(const MacProxyProcessRecord& record, std::int32_t signalNumber) {
    std::lock_guard lock(mutex_);
    signals_.push_back(SentSignal{record, signalNumber});
    // The signal is logged before the hook runs, so the hook finds it in signals(). The result is
    // read afterwards, so a hook that calls setSignalResult() changes the answer to this very
    // signal.
    if (onSignal_) onSignal_(signalNumber);
    return signalResult_;
}

std::vector<MacProxyProcessRecord> FakeProcessStore::find(const MacProxyLaunchRecord&) {
    std::lock_guard lock(mutex_);
    ++findCalls_;
    if (findFailure_) failLease(*findFailure_);
    return findResult_;
}

}  // namespace sentrel::test
