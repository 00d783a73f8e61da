#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/features/anti_phishing/anti_phishing_store.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"

namespace zorv::anti_phishing {

// What the anti-phishing page read from the store in one load. Absent (std::nullopt) until the
// first load has ended and whenever no store could be opened.
struct AntiPhishingPageData {
    std::vector<AntiPhishingRecord> records;  // newest first
    AntiPhishingAcknowledgements acknowledged;
    QStringList userWhitelist;
    std::optional<BlocklistManifest> manifest;
    std::optional<PublishedWhitelist> publishedWhitelist;
    std::int64_t whitelistPasses = 0;
};

// The alerts among the records: those whose result is "alerted", only the first (newest) of
// each domain, in record order.
std::vector<AntiPhishingRecord> deriveAlerts(const std::vector<AntiPhishingRecord>& records);

// The label of a result word ("ap_result_" + word) or a step ("ap_step_" + step; the older step
// "tw165" is the blocklist); the raw word when the text table has no such key.
QString resultLabel(const QString& language, const QString& result);
QString stepLabel(const QString& language, const QString& step);

// A record's time as the page shows it: "yyyy-MM-dd HH:mm" in `zone` (the local zone in the
// app).
QString recordTimeText(const QDateTime& time, const QTimeZone& zone);

// What the page's state is made of.
struct AntiPhishingPageInput {
    bool available = false;           // the feature can run here
    std::optional<bool> switchValue;  // the user's switch; none while it loads
    std::optional<bool> idnValue;     // the IDN alert switch; none while it loads
    std::optional<vpn::ControlErrorNotificationAuthorization> authorization;  // last read
    bool busy = false;                                                        // an action runs
    std::optional<AntiPhishingPageData> data;
};

struct AntiPhishingAlertTile {
    QString key;  // "anti_phishing_alert_" + domain
    QString domain;
    QString title;     // display form of the domain
    QString subtitle;  // time · step label · read/unread
    QDateTime time;    // the alert record's time (what "Got it" acknowledges)
    bool read = false;
    bool showAddToWhitelist = false;
    bool showAcknowledge = false;
};

struct AntiPhishingDomainTile {
    QString domain;
    QString title;  // display form
};

struct AntiPhishingRecordTile {
    QString title;     // display form of the domain
    QString subtitle;  // lines joined by "\n"
};

// Everything the page shows, derived from its input.
struct AntiPhishingPageView {
    bool switchOn = false;
    bool switchEnabled = false;
    QString switchSubtitle;  // the intro, and the iOS note on its own line when unavailable
    bool idnVisible = false;
    bool idnOn = false;
    bool notificationsOffVisible = false;
    QString blocklistSubtitle;
    QString whitelistSubtitle;
    bool updateEnabled = false;
    bool actionsEnabled = false;  // the tiles' buttons and the IDN switch: not while busy
    std::vector<AntiPhishingAlertTile> alerts;
    std::vector<AntiPhishingDomainTile> userWhitelist;
    std::optional<QString> passesLine;  // only with page data
    std::vector<AntiPhishingRecordTile> records;
};

AntiPhishingPageView buildAntiPhishingPageView(const AntiPhishingPageInput& input,
                                               const QString& language, const QTimeZone& zone);

}  // namespace zorv::anti_phishing
