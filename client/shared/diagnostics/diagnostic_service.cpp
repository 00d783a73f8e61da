#include "client/shared/diagnostics/diagnostic_service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "client/shared/config/diagnostics_report_key.h"
#include "client/shared/diagnostics/client_report.h"
#include "client/shared/diagnostics/diagnostic_safe_data.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/coded_error.h"
#include "platform/async/sleep.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"
#include "platform/channels/platform_exception.h"
#include "platform/json/json_write.h"
#include "platform/storage/app_paths.h"

namespace zorv::diagnostics {

namespace {

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kBuildSourceIdChars = 64;
constexpr char kUiLayerProducer[] = "ui_layer";
constexpr char kLifecycleSource[] = "app_lifecycle";

// Stages whose records are delivered in batches of their own, so a burst of ordinary records
// never shares a call (and its fate) with them.
constexpr std::array<std::string_view, 9> kCriticalStages = {
    "diagnostic_tun_repair",         "diagnostic_tun_repair_summary",
    "diagnostic_tun_repair.cancel",  "diagnostic_tun_repair.readiness",
    "repair.profile_selection",      "diagnostic_dns_https_compare",
    "diagnostic_probe.registration", "diagnostic_probe.route",
    "diagnostic_readiness.gate"};

constexpr std::array<std::string_view, 7> kLifecycleStages = {
    "disconnect_decision", "native_status",   "recovery_decision", "recovery_result",
    "session_binding",     "health_decision", "lifecycle_coverage"};

constexpr std::size_t kMaxProbeIdChars = 64;

bool isProbeId(const json::Value* v) {
    if (!v || !v->is_string()) return false;
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty() || s.size() > kMaxProbeIdChars) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

const json::Value* member(const json::Value& map, const char* key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

bool textEquals(const json::Value* v, std::string_view text) {
    return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

void opensslRandom(std::uint8_t* bytes, std::size_t count) {
    if (RAND_bytes(bytes, static_cast<int>(count)) != 1) throw CodedError("random_unavailable");
}

std::string hexId(const std::function<void(std::uint8_t*, std::size_t)>& random) {
    std::array<std::uint8_t, kIdBytes> bytes{};
    random(bytes.data(), bytes.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    id.reserve(kIdBytes * 2);
    for (auto b : bytes) {
        id.push_back(kDigits[b >> 4]);
        id.push_back(kDigits[b & 0x0F]);
    }
    return id;
}

// The first `maxUnits` UTF-16 code units of UTF-8 text, cut at a character boundary.
std::string cutToUtf16Units(const std::string& text, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        const std::size_t add = len == 4 ? 2 : 1;
        if (units + add > maxUnits) break;
        units += add;
        i += len;
    }
    return text.substr(0, std::min(i, text.size()));
}

json::Value singleEntry(const char* key, const json::Value& value) {
    json::Value map = json::Value::object();
    map[key] = value;
    return map;
}

QCoro::Task<void> failedSend() {
    throw CodedError("diagnostics_service_gone");
    co_return;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

DiagnosticService::DiagnosticService(DiagnosticServiceDeps deps)
    : clock_(deps.clock ? std::move(deps.clock) : async::Clock::system()),
      channel_(kDiagnosticsChannel,
               deps.messenger ? *deps.messenger : channels::defaultMessenger()),
      preferences_(std::move(deps.preferences)),
      random_(deps.random ? std::move(deps.random) : opensslRandom),
      deviceInfo_(std::move(deps.deviceInfo)),
      keyId_(std::move(deps.keyId)),
      publicKey_(std::move(deps.publicKey)),
      buildSourceId_(std::move(deps.buildSourceId)),
      started_(clock_->now()) {}

DiagnosticService::~DiagnosticService() = default;

std::shared_ptr<DiagnosticService> DiagnosticService::create(DiagnosticServiceDeps deps) {
    return std::make_shared<DiagnosticService>(std::move(deps));
}

DiagnosticService& DiagnosticService::instance() {
    // Never destroyed: records may be made until the very end of the process.
    static auto* service = new std::shared_ptr<DiagnosticService>(create([] {
        DiagnosticServiceDeps deps;
        deps.clock = async::Clock::system();
        deps.preferences = [] { return shared::appPreferences(); };
        deps.deviceInfo = [] { return ClientReport::shared().deviceInfo(); };
        deps.keyId = std::string(config::kDiagnosticsReportKeyId);
        deps.publicKey = std::string(config::kDiagnosticsReportPublicKey);
        return deps;
    }()));
    return **service;
}

// ---- channel ---------------------------------------------------------------------------------

QCoro::Task<json::Value> DiagnosticService::invoke(std::string method,
                                                   std::optional<json::Value> arguments,
                                                   async::Duration limit) {
    auto clock = clock_;
    auto call = arguments ? channel_.invoke(std::move(method), std::move(*arguments))
                          : channel_.invoke(std::move(method));
    json::Value reply = co_await async::withTimeout(*clock, limit, std::move(call));
    co_return reply;
}

QCoro::Task<DiagnosticState> DiagnosticService::stateCall(std::string method,
                                                          std::optional<json::Value> arguments) {
    auto self = shared_from_this();
    const auto epoch = epoch_;
    const auto init = initToken_;
    json::Value reply = co_await invoke(std::move(method), std::move(arguments), kStateCallTimeout);
    if (reply.is_null()) reply = json::Value::object();
    const auto next = DiagnosticState::fromMap(reply);
    // A reply that arrives after a clear, a switch, an account change or a new start-up
    // describes a recording that is no longer in force.
    if (epoch_ == epoch && initToken_ == init) acceptReply(next);
    co_return DiagnosticState(state_);  // a copy: QCoro moves from a named lvalue
}

void DiagnosticService::acceptReply(const DiagnosticState& reply) {
    if (reply.generation != state_.generation || !reply.enabled) {
        revokeObservations();
        discardPending();
        lifecycle().clear();
    }
    if (!reply.available || reply.expiresAtMs != state_.expiresAtMs) revokeObservations();
    state_ = reply;
    observationsAllowed_ = reply.available && reply.enabled;
    if (revocationPending_ && !reply.enabled && !reply.stopUnconfirmed && reply.cleanupPending) {
        stopConfirmed_ = true;
    }
    if (revocationPending_) revokeLocally();
    notifyObservationPolicy();
}

// ---- start-up --------------------------------------------------------------------------------

QCoro::Task<void> DiagnosticService::initialize() {
    auto self = shared_from_this();
    if (initialization_) {
        auto running = *initialization_;
        co_await running;
        co_return;
    }
    async::Completer<void> done;
    initialization_ = done.future();
    const auto token = ++initSerial_;
    initToken_ = token;
    std::weak_ptr<DiagnosticService> weak = weak_from_this();
    done.future().onComplete([weak, token]() {
        auto s = weak.lock();
        if (s && s->initToken_ == token && !s->configured_) s->forgetInitialization();
    });
    // Held here: a start-up that ends at once may already have been forgotten.
    auto running = done.future();
    async::forwardTo(runInitialize(), done);
    co_await running;
}

void DiagnosticService::forgetInitialization() {
    initialization_.reset();
    initToken_ = 0;
}

QCoro::Task<void> DiagnosticService::pause(int attempt) {
    auto clock = clock_;
    co_await async::sleep(*clock, attempt == 1 ? async::Duration(kFirstRetryPause)
                                               : async::Duration(kSecondRetryPause));
}

QCoro::Task<void> DiagnosticService::runInitialize() {
    auto self = shared_from_this();
    try {
        auto store = preferences();
        if (store && store->getBool(kRevokePendingPreference).value_or(false)) {
            revocationPending_ = true;
        }
    } catch (...) {
        // An unreadable store only means that a pending revocation is not resumed now.
    }
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        if (attempt > 0) co_await pause(attempt);
        bool configuredNow = false;
        try {
            json::Value args = json::Value::object();
            args["keyId"] = keyId_;
            args["publicKey"] = publicKey_;
            const auto reply = co_await stateCall("configure", std::move(args));
            configuredNow = reply.available;
        } catch (...) {
        }
        if (!configuredNow) continue;
        configured_ = true;
        notifyObservationPolicy();
        if (revocationPending_) co_await retryAccountRevocation();
        co_await recordAppSummary("diagnostic_initialize");
        co_return;
    }
    unavailableState();
}

// ---- records ---------------------------------------------------------------------------------

bool DiagnosticService::isSafeData(const json::Value& data) {
    return isSafeDiagnosticData(data);
}

std::string DiagnosticService::newId() {
    return hexId(opensslRandom);
}

std::string DiagnosticService::drawId() const {
    return hexId(random_);
}

bool DiagnosticService::recordingUsable() const {
    return configured_ && state_.enabled && !clearing_ && !revocationPending_;
}

std::optional<json::Value> DiagnosticService::stampProducer(const json::Value& data) {
    json::Value copy = data;
    copy["producer"] = kUiLayerProducer;
    copy["producerTimestampMs"] = clock_->wallNowMs();
    copy["producerElapsedMs"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_).count();
    copy["producerSequence"] = producerSequence_++;
    if (!isSafeDiagnosticData(copy)) return std::nullopt;
    return copy;
}

void DiagnosticService::record(DiagnosticEvent event, const json::Value& data) {
    if (!recordingUsable()) return;
    if (!isWellFormedGeneration(state_.generation)) return;
    if (!isSafeDiagnosticData(data)) return;
    try {
        auto stamped = stampProducer(data);
        if (!stamped) {
            ++dropped_;
            return;
        }
        const bool critical = isCriticalRecord(*stamped);
        json::Value envelope = json::Value::object();
        envelope["event"] = wireName(event);
        envelope["data"] = std::move(*stamped);
        const auto size = json::writeCompact(envelope).size();
        if (size > kMaxEnvelopeBytes || pendingBytes_ + inFlightBytes_ + size > kMaxHeldBytes) {
            ++dropped_;
            return;
        }
        pending_.push_back(PendingRecord{std::move(envelope), size, critical});
        pendingGeneration_ = state_.generation;
        pendingBytes_ += size;
        scheduleFlush();
    } catch (...) {
        ++dropped_;
    }
}

DiagnosticRecorder DiagnosticService::captureRecorder() {
    const bool configured = configured_;
    const bool allowed = state_.enabled && !revocationPending_ && !clearing_;
    const auto generation = state_.generation;
    const auto epoch = epoch_;
    std::weak_ptr<DiagnosticService> weak = weak_from_this();
    return [weak, configured, allowed, generation, epoch](DiagnosticEvent event,
                                                          const json::Value& data) {
        if (!configured || !allowed) return;
        auto s = weak.lock();
        if (!s || !s->recordingUsable() || s->epoch_ != epoch ||
            s->state_.generation != generation) {
            return;
        }
        s->record(event, data);
    };
}

bool DiagnosticService::isCriticalRecord(const json::Value& data) {
    const auto* stage = member(data, "stage");
    if (!stage || !stage->is_string()) return false;
    const auto& s = stage->get_ref<const std::string&>();
    if (std::find(kCriticalStages.begin(), kCriticalStages.end(), s) != kCriticalStages.end()) {
        return true;
    }
    const bool binding = s == "probe.socket_binding";
    if (s != "core_output" && !binding) return false;
    if (!isProbeId(member(data, "probeId"))) return false;
    const auto* mapping = member(data, "mapping");
    return textEquals(mapping, "owned_app_socket_tuple") ||
           (binding && textEquals(mapping, "unavailable"));
}

// ---- delivery --------------------------------------------------------------------------------

void DiagnosticService::scheduleFlush() {
    if (pending_.empty() || drain_) return;
    const bool immediate =
        pending_.size() >= kImmediateFlushRecords || pendingBytes_ >= kImmediateFlushBytes;
    std::weak_ptr<DiagnosticService> weak = weak_from_this();
    auto fire = [weak]() {
        auto s = weak.lock();
        if (!s) return;
        s->flushTimer_ = async::Timer();
        s->immediateFlushScheduled_ = false;
        async::spawn("Diagnostics", s->flush());
    };
    if (immediate) {
        if (immediateFlushScheduled_) return;
        immediateFlushScheduled_ = true;
        flushTimer_ = clock_->singleShot(async::Duration::zero(), fire);
    } else {
        if (flushTimer_.active()) return;
        flushTimer_ = clock_->singleShot(kFlushDelay, fire);
    }
}

QCoro::Task<void> DiagnosticService::flush() {
    auto self = shared_from_this();
    while (drain_) {
        auto running = *drain_;
        try {
            co_await running;
        } catch (...) {
        }
    }
    if (pending_.empty()) co_return;
    async::Completer<void> done;
    drain_ = done.future();
    const auto serial = ++drainSerial_;
    async::forwardTo(drain(), done);
    auto finished = done.future();
    std::exception_ptr failure;
    try {
        co_await finished;
    } catch (...) {
        failure = std::current_exception();
    }
    if (drainSerial_ == serial) drain_.reset();
    scheduleFlush();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> DiagnosticService::drain() {
    auto self = shared_from_this();
    const std::string generation = pendingGeneration_.value_or(std::string());
    const auto epoch = epoch_;
    auto records = std::move(pending_);
    inFlightBytes_ = pendingBytes_;
    discardPending();
    std::exception_ptr failure;
    try {
        std::size_t next = 0;
        while (next < records.size() && configured_ && !clearing_) {
            if (!state_.enabled || epoch_ != epoch || state_.generation != generation) break;
            const bool critical = records[next].critical;
            json::Value batch = json::Value::array();
            std::size_t end = next;
            while (end < records.size() && batch.size() < kMaxBatchRecords &&
                   records[end].critical == critical) {
                batch.push_back(records[end].envelope);
                ++end;
            }
            const auto count = static_cast<std::int64_t>(batch.size());
            json::Value args = json::Value::object();
            args["generation"] = generation;
            args["events"] = std::move(batch);
            try {
                co_await invoke("recordEvents", std::move(args), kRecordEventsTimeout);
            } catch (...) {
                dropped_ += count;
            }
            for (std::size_t i = next; i < end; ++i) {
                inFlightBytes_ -= std::min(inFlightBytes_, records[i].size);
            }
            next = end;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Records left behind by a stop belong to a recording that is no longer in force.
    inFlightBytes_ = 0;
    if (failure) std::rethrow_exception(failure);
}

// ---- app summary -----------------------------------------------------------------------------

QCoro::Task<void> DiagnosticService::recordAppSummary(std::string source) {
    auto self = shared_from_this();
    if (!state_.enabled) co_return;
    try {
        auto recorder = captureRecorder();
        // The client report answers synchronously from cached facts, so there is no wait to
        // bound here.
        json::Value info = deviceInfo_ ? deviceInfo_() : json::Value::object();
        auto data = buildAppSummaryData(info, buildSourceId_);
        data["source"] = source;
        recorder(DiagnosticEvent::appStart, data);
    } catch (...) {
    }
}

json::Value DiagnosticService::buildAppSummaryData(const json::Value& info,
                                                   std::string_view buildSourceId) {
    json::Value data = json::Value::object();
    data["stage"] = "environment_snapshot";
    const auto* os = member(info, "os");
    data["platform"] =
        os && isSafeDiagnosticData(singleEntry("platform", *os)) ? *os : json::Value("unknown");
    const bool hexId64 = buildSourceId.size() == kBuildSourceIdChars &&
                         std::all_of(buildSourceId.begin(), buildSourceId.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
    if (hexId64) data["buildSourceId"] = std::string(buildSourceId);
    static constexpr std::array<std::pair<const char*, const char*>, 5> kFields = {{
        {"osVersion", "osVersion"},
        {"appVersion", "appVersion"},
        {"build", "build"},
        {"deviceModel", "model"},
        {"network", "networkType"},
    }};
    for (const auto& [from, to] : kFields) {
        const auto* v = member(info, from);
        if (!v || !v->is_string()) continue;
        json::Value cut = cutToUtf16Units(v->get_ref<const std::string&>(), kMaxSummaryTextUnits);
        if (isSafeDiagnosticData(singleEntry(to, cut))) data[to] = std::move(cut);
    }
    return data;
}

// ---- primitives ------------------------------------------------------------------------------

void DiagnosticService::discardPending() {
    flushTimer_.cancel();
    immediateFlushScheduled_ = false;
    pending_.clear();
    pendingBytes_ = 0;
    pendingGeneration_.reset();
}

void DiagnosticService::revokeObservations() {
    observationsAllowed_ = false;
    auto live = leases_;
    for (auto& lease : live) lease->dispose();
    notifyObservationPolicy();
}

void DiagnosticService::notifyObservationPolicy() {
    auto listeners = policyListeners_;
    for (auto& [id, callback] : listeners) {
        try {
            callback();
        } catch (...) {
        }
    }
}

void DiagnosticService::revokeLocally() {
    revokeObservations();
    discardPending();
    lifecycle().clear();
    DiagnosticState local = state_;
    local.enabled = false;
    if (revocationPending_ && stopConfirmed_) local.cleanupPending = true;
    local.stopUnconfirmed = revocationPending_ && !stopConfirmed_;
    state_ = local;
}

DiagnosticState DiagnosticService::unavailableState() {
    revokeObservations();
    if (revocationPending_) revokeLocally();
    DiagnosticState unavailable = state_;
    unavailable.enabled = false;
    unavailable.available = false;
    if (revocationPending_ || unavailable.cleanupPending || unavailable.stopUnconfirmed) {
        state_ = unavailable;
    }
    return unavailable;
}

// ---- observations ----------------------------------------------------------------------------

bool DiagnosticService::expiryAfterNow() const {
    return state_.expiresAtMs && *state_.expiresAtMs > clock_->wallNowMs();
}

bool DiagnosticService::recordingCurrent(std::uint64_t epoch, const std::string& generation) const {
    return configured_ && state_.available && state_.enabled && !clearing_ && !revocationPending_ &&
           epoch_ == epoch && state_.generation == generation &&
           isWellFormedGeneration(generation) && expiryAfterNow();
}

bool DiagnosticService::leaseCurrent(std::uint64_t epoch, const std::string& generation) const {
    return observationsAllowed_ && recordingCurrent(epoch, generation);
}

void DiagnosticService::removeLease(const DiagnosticObservationLease* lease) {
    std::erase_if(leases_, [lease](const auto& l) { return l.get() == lease; });
}

std::shared_ptr<DiagnosticObservationLease> DiagnosticService::captureObservationLease() {
    if (!configured_ || !observationsAllowed_) return nullptr;
    if (!state_.available || !state_.enabled) return nullptr;
    if (clearing_ || revocationPending_) return nullptr;
    if (!expiryAfterNow()) return nullptr;
    if (leases_.size() >= kMaxLiveLeases) return nullptr;
    if (!isWellFormedGeneration(state_.generation)) return nullptr;
    auto lease = std::make_shared<DiagnosticObservationLease>(
        DiagnosticObservationLease::Grant{}, weak_from_this(), epoch_, state_.generation);
    leases_.push_back(lease);
    const auto remaining = std::chrono::milliseconds(*state_.expiresAtMs - clock_->wallNowMs());
    std::weak_ptr<DiagnosticObservationLease> weakLease = lease;
    lease->expiry_ = clock_->singleShot(remaining, [weakLease]() {
        if (auto l = weakLease.lock()) l->dispose();
    });
    return lease;
}

std::function<void()> DiagnosticService::listenObservationPolicy(std::function<void()> onChanged) {
    if (!onChanged) return [] {};
    const auto id = ++nextListenerId_;
    policyListeners_.emplace_back(id, std::move(onChanged));
    std::weak_ptr<DiagnosticService> weak = weak_from_this();
    return [weak, id]() {
        if (auto s = weak.lock()) {
            std::erase_if(s->policyListeners_, [id](const auto& e) { return e.first == id; });
        }
    };
}

std::optional<DiagnosticContextCapture> DiagnosticService::captureContext() {
    const auto epoch = epoch_;
    const auto generation = state_.generation;
    std::weak_ptr<DiagnosticService> weak = weak_from_this();
    std::function<bool()> currency = [weak, epoch, generation]() {
        auto s = weak.lock();
        return s && s->recordingCurrent(epoch, generation);
    };
    if (!currency()) return std::nullopt;
    auto recorder = captureRecorder();
    DiagnosticContextCapture capture;
    capture.generation = generation;
    capture.currency = currency;
    capture.recorder = [currency, recorder](DiagnosticEvent event, const json::Value& data) {
        if (currency()) recorder(event, data);
    };
    return capture;
}

std::optional<DiagnosticContextCapture> DiagnosticService::captureLifecycleContext() {
    auto context = captureContext();
    if (!context) return std::nullopt;
    std::weak_ptr<DiagnosticService> weak = weak_from_this();
    auto currency = context->currency;
    const auto generation = context->generation;
    context->recorder = [weak, currency, generation](DiagnosticEvent event,
                                                     const json::Value& data) {
        try {
            if (!currency()) return;
            if (event != DiagnosticEvent::vpnStage && event != DiagnosticEvent::recoveryStage) {
                return;
            }
            if (!textEquals(member(data, "source"), kLifecycleSource)) return;
            const auto* stage = member(data, "stage");
            if (!stage || !stage->is_string() ||
                std::find(kLifecycleStages.begin(), kLifecycleStages.end(),
                          stage->get_ref<const std::string&>()) == kLifecycleStages.end()) {
                return;
            }
            if (!isSafeDiagnosticData(data)) return;
            auto s = weak.lock();
            if (!s) return;
            auto stamped = s->stampProducer(data);
            if (!stamped) return;
            json::Value envelope = json::Value::object();
            envelope["event"] = wireName(event);
            envelope["data"] = std::move(*stamped);
            s->lifecycle().add(generation, envelope);
        } catch (...) {
        }
    };
    return context;
}

LifecycleDiagnosticBuffer& DiagnosticService::lifecycle() {
    if (!lifecycle_) {
        std::weak_ptr<DiagnosticService> weak = weak_from_this();
        lifecycle_ = std::make_shared<LifecycleDiagnosticBuffer>(
            clock_,
            [weak](std::string generation, json::Value events) -> QCoro::Task<void> {
                auto s = weak.lock();
                if (!s) return failedSend();
                return s->sendLifecycle(std::move(generation), std::move(events));
            },
            [weak](const std::string& generation) {
                auto s = weak.lock();
                return s && s->configured_ && s->state_.enabled && !s->clearing_ &&
                       !s->revocationPending_ && s->state_.generation == generation &&
                       s->expiryAfterNow();
            });
    }
    return *lifecycle_;
}

QCoro::Task<void> DiagnosticService::sendLifecycle(std::string generation, json::Value events) {
    auto self = shared_from_this();
    json::Value args = json::Value::object();
    args["generation"] = std::move(generation);
    args["events"] = std::move(events);
    co_await invoke("recordLifecycleEvents", std::move(args), kLifecycleEventsTimeout);
}

}  // namespace zorv::diagnostics
