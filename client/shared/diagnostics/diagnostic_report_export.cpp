/*
 * Drives one export from the queued records to the share sheet. exportAndShare() flushes the
 * ordinary records, then the lifecycle buffer, then lets addCoverageRecords() report this
 * process's losses while recording is enabled, and only then asks the native side for the report
 * and passes the returned path back for sharing. Consent and account can change at each
 * suspension, so they are checked at the start, before the report is prepared and before its path
 * is handed on.
 */
#include "client/shared/diagnostics/diagnostic_report_export.h"

#include <string_view>

#include "platform/async/coded_error.h"
#include "platform/channels/platform_exception.h"
#include "platform/json/json_read.h"

namespace zorv::diagnostics {

namespace {

constexpr std::string_view kReportSuffix = ".zorvdiag";

// Each key and text here, as in healthSample() below, is one that isSafeDiagnosticData() accepts.
// A key missing from its table makes it refuse the whole object, so a new field needs an entry
// there as well.
json::Value coverageRecord(const char* cause, std::int64_t count) {
    json::Value data = json::Value::object();
    data["stage"] = "lifecycle_coverage";
    data["source"] = "app_lifecycle";
    data["cause"] = cause;
    data["count"] = count;
    data["scope"] = "ui_layer_process_lifetime";
    data["coverage"] = "partial";
    return data;
}

json::Value healthSample(const char* stage, const char* source, const char* status,
                         std::int64_t dropped) {
    json::Value data = json::Value::object();
    data["stage"] = stage;
    data["source"] = source;
    data["status"] = status;
    data["dropped"] = dropped;
    return data;
}

[[noreturn]] void refuse() {
    throw channels::PlatformException(kRevocationPending);
}

}  // namespace

DiagnosticReportExport::DiagnosticReportExport(DiagnosticLifetime& life,
                                               const DiagnosticRecordingStatus& status,
                                               DiagnosticChannel& channel,
                                               DiagnosticDelivery& delivery,
                                               DiagnosticConsent& consent)
    : life_(life), status_(status), channel_(channel), delivery_(delivery), consent_(consent) {}

QCoro::Task<void> DiagnosticReportExport::addCoverageRecords() {
    auto self = life_.hold(this);
    co_await consent_.stateCall("getState");
    // Shared ownership keeps the buffer alive across the flush, during which this coroutine is
    // suspended.
    auto buffer = delivery_.lifecycle().shared_from_this();
    if (auto capture = delivery_.captureLifecycleContext()) {
        // The count is read before the recorder is called, so what becomes of this record itself
        // is not in it.
        capture->recorder(DiagnosticEvent::vpnStage,
                          coverageRecord("critical_queue_full", buffer->queueFullCount()));
        capture->recorder(
            DiagnosticEvent::vpnStage,
            coverageRecord("critical_delivery_uncertain", buffer->deliveryUncertainCount()));
    }
    co_await buffer->flush();
    // The lifecycle counters are read again after the flush, so losses counted during it appear in
    // these samples though not in the two lifecycle records above.
    delivery_.record(DiagnosticEvent::healthSample,
                     healthSample("lifecycle_queue_rejected", "ui_layer_lifecycle",
                                  "process_lifetime", buffer->queueFullCount()));
    delivery_.record(DiagnosticEvent::healthSample,
                     healthSample("lifecycle_delivery_uncertain", "ui_layer_lifecycle",
                                  "process_lifetime", buffer->deliveryUncertainCount()));
    // This sample and the next share the stage export_snapshot; the source tells the client's own
    // losses from those in the native state.
    delivery_.record(DiagnosticEvent::healthSample,
                     healthSample("export_snapshot", "ui_layer_diagnostics", "process_lifetime",
                                  delivery_.localDropped()));
    delivery_.record(DiagnosticEvent::healthSample,
                     healthSample("export_snapshot", "native_state", "partial_aggregate",
                                  status_.state.dropped));
    // record() only queues, so without this flush the samples could reach the recorder after the
    // report has been prepared.
    co_await delivery_.flush();
}

QCoro::Task<std::string> DiagnosticReportExport::exportAndShare() {
    auto self = life_.hold(this);
    // Looks at the live status on each call. The captured this stays valid across the suspensions
    // because self holds the service.
    auto refuseWhileRevoking = [this]() {
        if (status_.clearing || status_.revocationPending || status_.state.cleanupPending ||
            status_.state.stopUnconfirmed) {
            refuse();
        }
    };
    refuseWhileRevoking();
    // An account change may begin and end within one await and leave no flag set, so the counter
    // is compared as well: 3 here and 4 later refuses the export.
    const auto changes = status_.accountChanges;
    co_await delivery_.flush();
    auto buffer = delivery_.lifecycle().shared_from_this();
    co_await buffer->flush();
    if (status_.state.enabled && !status_.revocationPending) {
        try {
            co_await addCoverageRecords();
        } catch (...) {
            // Coverage records are a courtesy of the export; the report goes out without them.
        }
    }
    // The records of an account that was signed out meanwhile are not handed out.
    refuseWhileRevoking();
    if (status_.accountChanges != changes) refuse();
    const json::Value prepared =
        co_await channel_.invoke("prepareReport", std::nullopt, kPrepareReportTimeout);
    const json::Value* path = json::member(prepared, "path");
    // The type is tested before get_ref, which needs a string, and a path without the report
    // suffix is never passed on to sharing.
    if (!path || !path->is_string() ||
        !path->get_ref<const std::string&>().ends_with(kReportSuffix)) {
        throw CodedError(kInvalidReport);
    }
    const std::string reportPath = path->get<std::string>();
    // Preparing may take up to kPrepareReportTimeout, long enough for consent or account to
    // change, so a finished report can still be held back here.
    refuseWhileRevoking();
    if (status_.accountChanges != changes) refuse();
    json::Value args = json::Value::object();
    args["path"] = reportPath;
    const json::Value shared =
        co_await channel_.invoke("shareOrSaveReport", std::move(args), kShareReportTimeout);
    if (const json::Value* status = json::member(shared, "status"); status && status->is_string()) {
        const auto& text = status->get_ref<const std::string&>();
        if (text == "shared" || text == "saved" || text == "cancelled") {
            co_return std::string(text);
        }
    }
    // A missing, non-string or unknown status is reported as cancelled, so callers see only the
    // three known results.
    co_return std::string("cancelled");
}

}  // namespace zorv::diagnostics
