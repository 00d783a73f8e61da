/*
 * Gives each failure code one named constant, so the place that raises a code and the place that
 * compares it share a single spelling. A constant is handed to failLease or failTransport, which
 * copy its text into the exception as both message and code(); leaseCodeOr can later take a lease
 * error's code back out. The list at the end gathers the same constants for code that has to walk
 * through them. Nothing here runs or changes at run time, so there is no order of calls to
 * respect.
 */
#pragma once
// Every failure code of the helper. A code travels unchanged from where it is raised to where
// it is shown (thrown error, last error, reason code, reply, XPC error text, exit message).

#include <array>
#include <string_view>

namespace sentrel::codes {

// The constants are views of string literals, which live as long as the program, so a view can be
// kept or passed on freely. A std::string_view does not turn into a std::string by itself:
// failLease(kApplyFailed) compiles, while the fallback of leaseCodeOr needs
// std::string(kApplyFailed).
inline constexpr std::string_view kApplyFailed = "mac_proxy_apply_failed";
inline constexpr std::string_view kApplyUnverified = "mac_proxy_apply_unverified";
inline constexpr std::string_view kAuthorizationFailed = "mac_proxy_authorization_failed";
inline constexpr std::string_view kCleanupPending = "mac_proxy_cleanup_pending";
inline constexpr std::string_view kConfigCleanupFailed = "mac_proxy_config_cleanup_failed";
inline constexpr std::string_view kEffectiveSettingsUnverified = "mac_proxy_effective_settings_unverified";
inline constexpr std::string_view kHelperIdentityUnverified = "mac_proxy_helper_identity_unverified";
inline constexpr std::string_view kHelperInvalidReply = "mac_proxy_helper_invalid_reply";
inline constexpr std::string_view kHelperInvalidRequest = "mac_proxy_helper_invalid_request";
inline constexpr std::string_view kHelperJournalDirectoryUntrusted = "mac_proxy_helper_journal_directory_untrusted";
inline constexpr std::string_view kHelperJournalEnvelopeInvalid = "mac_proxy_helper_journal_envelope_invalid";
inline constexpr std::string_view kHelperJournalFileInvalid = "mac_proxy_helper_journal_file_invalid";
// Not the same code as kJournalInvalid: the texts differ by "helper_", so a comparison with one
// does not match the other.
inline constexpr std::string_view kHelperJournalInvalid = "mac_proxy_helper_journal_invalid";
inline constexpr std::string_view kHelperProcessOperationRefused = "mac_proxy_helper_process_operation_refused";
inline constexpr std::string_view kHelperRecovering = "mac_proxy_helper_recovering";
inline constexpr std::string_view kHelperRootRequired = "mac_proxy_helper_root_required";
inline constexpr std::string_view kHelperStartFailed = "mac_proxy_helper_start_failed";
inline constexpr std::string_view kHelperTimeout = "mac_proxy_helper_timeout";
inline constexpr std::string_view kHelperUnavailable = "mac_proxy_helper_unavailable";
inline constexpr std::string_view kHelperUpgradeRequired = "mac_proxy_helper_upgrade_required";
inline constexpr std::string_view kHelperWorkerRequired = "mac_proxy_helper_worker_required";
inline constexpr std::string_view kJournalInvalid = "mac_proxy_journal_invalid";
// Raised for the directory lock when the file journal is constructed, as is kOwnerBusy; the two
// stay separate codes so that a caller can tell them apart.
inline constexpr std::string_view kJournalLockFailed = "mac_proxy_journal_lock_failed";
inline constexpr std::string_view kJournalReadFailed = "mac_proxy_journal_read_failed";
inline constexpr std::string_view kJournalWriteFailed = "mac_proxy_journal_write_failed";
inline constexpr std::string_view kListenersUnavailable = "mac_proxy_listeners_unavailable";
inline constexpr std::string_view kNoServices = "mac_proxy_no_services";
inline constexpr std::string_view kOwnerBusy = "mac_proxy_owner_busy";
inline constexpr std::string_view kOwnershipConflict = "mac_proxy_ownership_conflict";
inline constexpr std::string_view kPreferencesBusy = "mac_proxy_preferences_busy";
inline constexpr std::string_view kPreferencesUnavailable = "mac_proxy_preferences_unavailable";
inline constexpr std::string_view kProcessExited = "mac_proxy_process_exited";
// Covers two cases in the process store: capture() was given a process that is not the expected
// core, or find() could not give a complete list.
inline constexpr std::string_view kProcessIdentityUnverified = "mac_proxy_process_identity_unverified";
inline constexpr std::string_view kProcessStopFailed = "mac_proxy_process_stop_failed";
inline constexpr std::string_view kRestoreFailed = "mac_proxy_restore_failed";
inline constexpr std::string_view kServiceChanged = "mac_proxy_service_changed";
inline constexpr std::string_view kSessionMismatch = "mac_proxy_session_mismatch";
inline constexpr std::string_view kSettingsInvalid = "mac_proxy_settings_invalid";
inline constexpr std::string_view kStartCancelled = "mac_proxy_start_cancelled";
inline constexpr std::string_view kVerificationFailed = "mac_proxy_verification_failed";
inline constexpr std::string_view kWriteFailed = "mac_proxy_write_failed";

// Holds all 41 constants above, in the same alphabetical order. A new code needs three edits: its
// constant, its entry here and the array size. With 42 entries and the size left at 41 the build
// fails, but a size of 42 with only 41 entries compiles and leaves an empty view at the end. A
// constant that is missing here altogether also goes unnoticed by the compiler.
inline constexpr std::array<std::string_view, 41> kAll = {
    kApplyFailed, kApplyUnverified, kAuthorizationFailed, kCleanupPending, kConfigCleanupFailed,
    kEffectiveSettingsUnverified, kHelperIdentityUnverified, kHelperInvalidReply,
    kHelperInvalidRequest, kHelperJournalDirectoryUntrusted, kHelperJournalEnvelopeInvalid,
    kHelperJournalFileInvalid, kHelperJournalInvalid, kHelperProcessOperationRefused,
    kHelperRecovering, kHelperRootRequired, kHelperStartFailed, kHelperTimeout, kHelperUnavailable,
    kHelperUpgradeRequired, kHelperWorkerRequired, kJournalInvalid, kJournalLockFailed,
    kJournalReadFailed, kJournalWriteFailed, kListenersUnavailable, kNoServices, kOwnerBusy,
    kOwnershipConflict, kPreferencesBusy, kPreferencesUnavailable, kProcessExited,
    kProcessIdentityUnverified, kProcessStopFailed, kRestoreFailed, kServiceChanged,
    kSessionMismatch, kSettingsInvalid, kStartCancelled, kVerificationFailed, kWriteFailed};

}  // namespace sentrel::codes
