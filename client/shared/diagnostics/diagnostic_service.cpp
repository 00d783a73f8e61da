/*
 * Gives callers one object for the whole diagnostics client and passes nearly every call to the
 * part that does the job: delivery, consent, observations, summary or export. The constructor
 * builds those parts around one recording status, one channel and one clock, so a change that
 * consent makes is seen by the parts that send records. Each part but the channel also receives
 * the service itself, through which it can hold or watch the service's lifetime. Two things are
 * worked out here: identifiers, and the marking of an incident, which must empty both record
 * queues before the native call.
 */
#include "client/shared/diagnostics/diagnostic_service.h"

#include <openssl/rand.h>

#include <array>
#include <utility>

#include "client/shared/config/diagnostics_report_key.h"
#include "client/shared/diagnostics/client_report.h"
#include "client/shared/diagnostics/diagnostic_safe_data.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/coded_error.h"

namespace zorv::diagnostics {

namespace {

constexpr std::size_t kIdBytes = 16;

// RAND_bytes reports success with exactly 1. Any other result throws, so an id is not built from a
// buffer that was left zeroed.
void opensslRandom(std::uint8_t* bytes, std::size_t count) {
    if (RAND_bytes(bytes, static_cast<int>(count)) != 1) throw CodedError("random_unavailable");
}

// Writes the high half of each byte first, so 0x3F becomes "3f" and 0x05 becomes "05". Leading
// zeros are kept, which fixes the length at 32. An exception from the random source passes
// straight through.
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

}  // namespace

// ---- construction ----------------------------------------------------------------------------

DiagnosticService::DiagnosticService(DiagnosticServiceDeps deps)
    : clock_(deps.clock ? std::move(deps.clock) : async::Clock::system()),
      random_(deps.random ? std::move(deps.random) : opensslRandom),
      channel_(clock_, deps.messenger ? *deps.messenger : channels::defaultMessenger()),
      observations_(*this, status_, clock_),
      delivery_(*this, status_, channel_, clock_),
      summary_(*this, status_, delivery_, std::move(deps.deviceInfo),
               std::move(deps.buildSourceId)),
      consent_(*this, status_,
               DiagnosticConsent::Parts{channel_, delivery_, observations_, summary_}, clock_,
               std::move(deps.preferences),
               DiagnosticConsent::Recipient{std::move(deps.keyId), std::move(deps.publicKey)}),
      export_(*this, status_, channel_, delivery_, consent_) {}

DiagnosticService::~DiagnosticService() = default;

// Shared ownership has to exist before the first operation: shared_from_this() throws
// std::bad_weak_ptr on a service that no shared_ptr owns.
std::shared_ptr<DiagnosticService> DiagnosticService::create(DiagnosticServiceDeps deps) {
    return std::make_shared<DiagnosticService>(std::move(deps));
}

DiagnosticService& DiagnosticService::instance() {
    // Never destroyed: records may be made until the very end of the process.
    static auto* service = new std::shared_ptr<DiagnosticService>(create([] {
        // Messenger and random source are left unset, so the constructor falls back to the default
        // messenger and OpenSSL.
        DiagnosticServiceDeps deps;
        deps.clock = async::Clock::system();
        // The store is looked up at each call of this function, not while the service is being
        // built.
        deps.preferences = [] { return shared::appPreferences(); };
        deps.deviceInfo = [] { return ClientReport::shared().deviceInfo(); };
        deps.keyId = std::string(config::kDiagnosticsReportKeyId);
        deps.publicKey = std::string(config::kDiagnosticsReportPublicKey);
        return deps;
    }()));
    return **service;
}

// The pointer is untyped, so a holder can prolong the service's life without knowing its class. It
// cannot be used from the constructor, where no owner exists yet.
std::shared_ptr<void> DiagnosticService::holdService() {
    return shared_from_this();
}

// Does not prolong the service's life, and gives an empty pointer instead of throwing when there
// is no owner.
std::weak_ptr<void> DiagnosticService::watchService() {
    return weak_from_this();
}

// ---- records, delivery, start-up -------------------------------------------------------------

QCoro::Task<void> DiagnosticService::initialize() {
    // Not a coroutine: the part's task is handed on as it is, so this call takes no share of the
    // service itself.
    return consent_.initialize();
}

void DiagnosticService::record(DiagnosticEvent event, const json::Value& data) {
    delivery_.record(event, data);
}

DiagnosticRecorder DiagnosticService::captureRecorder() {
    return delivery_.captureRecorder();
}

QCoro::Task<void> DiagnosticService::flush() {
    return delivery_.flush();
}

bool DiagnosticService::isSafeData(const json::Value& data) {
    return isSafeDiagnosticData(data);
}

// Being static, it ignores a random source injected into a service; drawId() is the one that uses
// it.
std::string DiagnosticService::newId() {
    return hexId(opensslRandom);
}

std::string DiagnosticService::drawId() const {
    return hexId(random_);
}

QCoro::Task<void> DiagnosticService::recordAppSummary(std::string source) {
    return summary_.record(std::move(source));
}

json::Value DiagnosticService::buildAppSummaryData(const json::Value& info,
                                                   std::string_view buildSourceId) {
    return DiagnosticAppSummary::build(info, buildSourceId);
}

// ---- consent, revocation, export -------------------------------------------------------------

QCoro::Task<DiagnosticState> DiagnosticService::getState() {
    return consent_.getState();
}

QCoro::Task<DiagnosticState> DiagnosticService::setRecording(bool enabled, bool extend) {
    return consent_.setRecording(enabled, extend);
}

QCoro::Task<DiagnosticState> DiagnosticService::clearRecords() {
    return consent_.clearRecords();
}

// Both flushes come first, so that records made before the call reach the native side ahead of the
// mark. If either throws, the moment is not marked.
QCoro::Task<DiagnosticState> DiagnosticService::markIncident() {
    auto self = shared_from_this();
    co_await delivery_.flush();
    // Takes a share of the buffer itself, as lifecycle() returns a plain reference that owns
    // nothing during the wait.
    auto buffer = delivery_.lifecycle().shared_from_this();
    co_await buffer->flush();
    const auto result = co_await consent_.stateCall("markIncident");
    co_return result;
}

QCoro::Task<void> DiagnosticService::stopForAccountChange() {
    return consent_.stopForAccountChange();
}

QCoro::Task<std::string> DiagnosticService::exportAndShare() {
    return export_.exportAndShare();
}

// ---- observation leases and captures ---------------------------------------------------------

std::shared_ptr<DiagnosticObservationLease> DiagnosticService::captureObservationLease() {
    return observations_.captureLease();
}

std::function<void()> DiagnosticService::listenObservationPolicy(std::function<void()> onChanged) {
    return observations_.listen(std::move(onChanged));
}

std::optional<DiagnosticContextCapture> DiagnosticService::captureContext() {
    return delivery_.captureContext();
}

std::optional<DiagnosticContextCapture> DiagnosticService::captureLifecycleContext() {
    return delivery_.captureLifecycleContext();
}

LifecycleDiagnosticBuffer& DiagnosticService::lifecycle() {
    return delivery_.lifecycle();
}

}  // namespace zorv::diagnostics
