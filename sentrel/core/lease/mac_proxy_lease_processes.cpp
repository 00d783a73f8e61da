// The core process that the in-process lease owns: the launch and process records kept in the
// lease journal, and the stop (a polite signal first, a forced one later) that ends with the
// records and the core's configuration file gone. A process is signalled only while the
// process store still identifies it as the one recorded.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "core/lease/mac_proxy_lease_controller.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"

namespace sentrel {
namespace {

constexpr double kStopPollInterval = 0.02;
constexpr double kLongestGraceBeforeKill = 2.0;

double boundedTimeout(double timeout) {
    return timeout > 0 ? timeout : 0.0;
}

}  // namespace

void MacProxyLeaseController::recordLaunch(const std::string& executablePath,
                                           const std::string& configPath) {
    if (!journal_ || journal_->process || journal_->launch) failLease(codes::kCleanupPending);
    MacProxyLeaseJournal recorded = *journal_;
    recorded.launch = MacProxyLaunchRecord{executablePath, configPath};
    journalStore_->save(recorded);
    journal_ = std::move(recorded);
}

void MacProxyLeaseController::recordProcess(std::int32_t pid, const std::string& executablePath,
                                            const std::string& configPath) {
    if (!journal_ || journal_->process) failLease(codes::kCleanupPending);
    if (journal_->launch && (journal_->launch->executablePath != executablePath ||
                             journal_->launch->configPath != configPath)) {
        failLease(codes::kProcessIdentityUnverified);
    }
    const auto record = processes_->capture(pid, executablePath, configPath);
    // Memory first: even when the save fails, this controller can still stop the process.
    journal_->process = record;
    journalStore_->save(*journal_);
}

bool MacProxyLeaseController::stopOwnedProcess(double timeout) {
    const double start = now_();
    const double deadline = start + boundedTimeout(timeout);
    if (!journal_) return true;

    // A store that throws where it should answer is treated as not knowing the process.
    const auto matchOf = [this](const MacProxyProcessRecord& record) {
        try {
            return processes_->match(record);
        } catch (...) {
            return MacProxyProcessMatch::unknown;
        }
    };
    const auto deliver = [this](const MacProxyProcessRecord& record, int signalNumber) {
        try {
            return processes_->signal(record, signalNumber);
        } catch (...) {
            return false;
        }
    };
    // The result of forgetting a process that is gone.
    const auto forget = [this]() {
        try {
            return forgetStoppedProcess();
        } catch (...) {
            lastErrorCode_ = std::string(codes::kJournalWriteFailed);
            return false;
        }
    };

    if (!journal_->process) {
        if (!journal_->launch) return true;
        std::vector<MacProxyProcessRecord> running;
        try {
            running = processes_->find(*journal_->launch);
        } catch (...) {
            lastErrorCode_ = std::string(codes::kProcessIdentityUnverified);
            return false;
        }
        if (running.empty()) {
            try {
                return forgetStoppedProcess();
            } catch (...) {
                lastErrorCode_ = std::string(codes::kProcessIdentityUnverified);
                return false;
            }
        }
        if (running.size() > 1) {
            // Never signal a process we cannot single out.
            lastErrorCode_ = std::string(codes::kProcessIdentityUnverified);
            return false;
        }
        MacProxyLeaseJournal found = *journal_;
        found.process = running.front();
        try {
            journalStore_->save(found);
        } catch (...) {
            lastErrorCode_ = std::string(codes::kProcessIdentityUnverified);
            return false;
        }
        journal_ = std::move(found);
    }

    const MacProxyProcessRecord record = *journal_->process;
    const double checked = now_();
    switch (matchOf(record)) {
        case MacProxyProcessMatch::unknown:
            lastErrorCode_ = std::string(codes::kProcessIdentityUnverified);
            return false;
        case MacProxyProcessMatch::gone:
        case MacProxyProcessMatch::replaced:
            return forget();
        case MacProxyProcessMatch::owned:
            break;
    }

    const double killTime =
        checked + std::clamp((deadline - checked) * 2.0 / 3.0, 0.0, kLongestGraceBeforeKill);
    if (!deliver(record, SIGTERM)) lastErrorCode_ = std::string(codes::kProcessStopFailed);
    if (now_() < deadline) {
        pause_(std::min(std::max(deadline - now_(), 0.0), kStopPollInterval));
        bool killed = false;
        while (!(now_() > deadline)) {
            switch (matchOf(record)) {
                case MacProxyProcessMatch::gone:
                case MacProxyProcessMatch::replaced:
                    return forget();
                case MacProxyProcessMatch::unknown:
                    lastErrorCode_ = std::string(codes::kProcessIdentityUnverified);
                    return false;
                case MacProxyProcessMatch::owned:
                    break;
            }
            if (!killed && now_() >= killTime) {
                killed = true;
                if (!deliver(record, SIGKILL))
                    lastErrorCode_ = std::string(codes::kProcessStopFailed);
            }
            if (now_() >= deadline) break;
            pause_(std::min(std::max(deadline - now_(), 0.0), kStopPollInterval));
        }
    }
    lastErrorCode_ = std::string(codes::kProcessStopFailed);
    return false;
}

bool MacProxyLeaseController::forgetStoppedProcess() {
    if (!journal_) return true;
    std::optional<std::string> configPath;
    if (journal_->launch) {
        configPath = journal_->launch->configPath;
    } else if (journal_->process) {
        configPath = journal_->process->configPath;
    }
    if (configPath && ::unlink(configPath->c_str()) != 0 && errno != ENOENT) {
        // The records stay, so a later stop tries the deletion again.
        lastErrorCode_ = std::string(codes::kConfigCleanupFailed);
        return false;
    }
    MacProxyLeaseJournal cleared = *journal_;
    cleared.process.reset();
    cleared.launch.reset();
    journalStore_->save(cleared);
    journal_ = std::move(cleared);
    return true;
}

}  // namespace sentrel
