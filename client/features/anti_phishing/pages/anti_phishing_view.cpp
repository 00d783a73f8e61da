/*
 * Turns the page's input into the texts, flags and tiles it shows, keeping no state between calls.
 * The switches, notices and list lines are worked out first and exist even before any store data
 * has loaded. With data present, the alerts are picked out of the records, and then the alert,
 * whitelist and record tiles are built. Texts come from the language table, and times are written
 * in the zone the caller passes, so the same input gives other texts under another language or
 * zone.
 */
#include "client/features/anti_phishing/pages/anti_phishing_view.h"

#include <set>

#include "client/features/anti_phishing/anti_phishing_domain_display.h"
#include "client/l10n/s.h"

namespace zorv::anti_phishing {
namespace {

const QString kSeparator = QStringLiteral(" · ");

QString text(const QString& language, const char* key) {
    return l10n::S::of(language, QString::fromLatin1(key));
}

// The text of `key`, or `raw` when the table has none (the lookup answers the key itself).
QString labelOr(const QString& language, const QString& key, const QString& raw) {
    const QString found = l10n::S::of(language, key);
    return found == key ? raw : found;
}

QString listVersion(const QString& language, const QString& version, std::int64_t count) {
    QString line = text(language, "ap_list_version");
    line = l10n::S::fill(line, QStringLiteral("version"), version);
    return l10n::S::fill(line, QStringLiteral("count"), QString::number(count));
}

QString lookupText(const QString& language, const AntiPhishingLookup& lookup) {
    // The error is shown only for a failed lookup, in brackets after the failure text; a failure
    // without an error gets no brackets.
    if (lookup.ok) return lookup.service + u' ' + text(language, "ap_lookup_ok");
    QString line = lookup.service + u' ' + text(language, "ap_lookup_failed");
    if (lookup.error) line += QStringLiteral(" (") + *lookup.error + u')';
    return line;
}

}  // namespace

std::vector<AntiPhishingRecord> deriveAlerts(const std::vector<AntiPhishingRecord>& records) {
    std::vector<AntiPhishingRecord> alerts;
    std::set<QString> seen;
    for (const AntiPhishingRecord& record : records) {
        // The result is tested before the domain is marked as seen, so a newer record with another
        // result doesn't hide an older alert. With a passed record for a domain at 12:00 and
        // alerts at 11:00 and 10:00, the 11:00 one is kept.
        if (record.result != QLatin1String("alerted")) continue;
        if (!seen.insert(record.domain).second) continue;
        alerts.push_back(record);
    }
    return alerts;
}

QString resultLabel(const QString& language, const QString& result) {
    return labelOr(language, QStringLiteral("ap_result_") + result, result);
}

QString stepLabel(const QString& language, const QString& step) {
    // The older step is renamed before the key is built, so both the table lookup and the raw-word
    // fallback use "blocklist".
    const QString shown = step == QLatin1String("tw165") ? QStringLiteral("blocklist") : step;
    return labelOr(language, QStringLiteral("ap_step_") + shown, shown);
}

QString recordTimeText(const QDateTime& time, const QTimeZone& zone) {
    // The conversion can change the date as well as the hour: 20:30 UTC shows as 04:30 of the next
    // day in a zone eight hours ahead.
    return time.toTimeZone(zone).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

AntiPhishingPageView buildAntiPhishingPageView(const AntiPhishingPageInput& input,
                                               const QString& language, const QTimeZone& zone) {
    AntiPhishingPageView view;
    // A switch that is still loading counts as off. Availability is required as well, so a switch
    // saved as on shows as off where the feature can't run.
    const bool switchedOn = input.switchValue.value_or(false);
    const bool onHere = input.available && switchedOn;

    view.switchOn = onHere;
    view.switchEnabled = input.available && !input.busy;
    view.switchSubtitle = text(language, "ap_intro");
    if (!input.available) view.switchSubtitle += u'\n' + text(language, "ap_requires_ios17");
    // The row stays hidden until the value is loaded, so the fallback of true below is never
    // paired with a visible row.
    view.idnVisible = onHere && input.idnValue.has_value();
    view.idnOn = input.idnValue.value_or(true);
    // An authorization that hasn't been read yet shows no notice; only a known state other than
    // ready does.
    view.notificationsOffVisible =
        onHere && input.authorization.has_value() &&
        *input.authorization != vpn::ControlErrorNotificationAuthorization::ready;
    view.updateEnabled = onHere && !input.busy;
    view.actionsEnabled = !input.busy;

    const AntiPhishingPageData* data = input.data ? &*input.data : nullptr;
    // Both list lines use the same "missing" text whether the data hasn't loaded or the loaded
    // data lacks that list.
    view.blocklistSubtitle = data && data->manifest ? listVersion(language, data->manifest->version,
                                                                  data->manifest->count)
                                                    : text(language, "ap_list_missing");
    view.whitelistSubtitle = data && data->publishedWhitelist
                                 ? listVersion(language, data->publishedWhitelist->version(),
                                               data->publishedWhitelist->domains().size())
                                 : text(language, "ap_list_missing");
    // Whatever must show without data has to be set above this point. Returning here leaves the
    // tile lists empty and the pass line unset.
    if (data == nullptr) return view;

    for (const AntiPhishingRecord& alert : deriveAlerts(data->records)) {
        AntiPhishingAlertTile tile;
        // The key is unique within the alerts because deriveAlerts keeps one record per domain.
        tile.key = QStringLiteral("anti_phishing_alert_") + alert.domain;
        tile.domain = alert.domain;
        tile.title = antiPhishingDisplayDomain(alert.domain);
        tile.time = alert.time;
        // Set before the subtitle and the acknowledge flag, which both depend on it. It judges the
        // newest alert of the domain, the one this tile stands for.
        tile.read = AntiPhishingStore::isRead(alert, data->acknowledged);
        tile.subtitle = recordTimeText(alert.time, zone) + kSeparator +
                        stepLabel(language, alert.step) + kSeparator +
                        text(language, tile.read ? "ap_read" : "ap_unread");
        tile.showAddToWhitelist = !data->userWhitelist.contains(alert.domain);
        tile.showAcknowledge = !tile.read;
        view.alerts.push_back(std::move(tile));
    }
    for (const QString& domain : data->userWhitelist)
        view.userWhitelist.push_back({domain, antiPhishingDisplayDomain(domain)});
    // The line is set even when the count is zero; its absence means there is no data.
    view.passesLine = l10n::S::fill(text(language, "ap_whitelist_passes"), QStringLiteral("count"),
                                    QString::number(data->whitelistPasses));
    // Every record gets a tile here, repeated domains and other results included. The subtitle has
    // one to three lines: time, result and step, then the registration date and the lookups where
    // the record has them.
    for (const AntiPhishingRecord& record : data->records) {
        QStringList lines;
        lines << recordTimeText(record.time, zone) + kSeparator +
                     resultLabel(language, record.result) + kSeparator +
                     stepLabel(language, record.step);
        if (record.registered)
            lines << l10n::S::fill(text(language, "ap_registered"), QStringLiteral("date"),
                                   *record.registered);
        if (!record.lookups.empty()) {
            QStringList lookups;
            for (const AntiPhishingLookup& lookup : record.lookups)
                lookups << lookupText(language, lookup);
            lines << lookups.join(kSeparator);
        }
        view.records.push_back({antiPhishingDisplayDomain(record.domain), lines.join(u'\n')});
    }
    return view;
}

}  // namespace zorv::anti_phishing
