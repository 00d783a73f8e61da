/*
 * Hands the fixed licence table to the page as row maps and opens an entry's address; the row
 * passed to open() is the index in that same table.
 */
#include "client/features/settings/pages/licenses_page_controller.h"

#include <QUrl>
#include <QVariantMap>

#include "client/core/app_navigator.h"
#include "client/core/url_opener_provider.h"
#include "platform/providers/provider_container.h"

namespace zorv::settings {

LicensesPageController::LicensesPageController(QObject* parent) : QObject(parent) {}

QVariantList LicensesPageController::rows() const {
    QVariantList rows;
    for (const LicenseEntry& entry : kLicenseEntries) {
        QVariantMap row;
        row.insert(QStringLiteral("name"), QString::fromLatin1(entry.name));
        row.insert(QStringLiteral("license"), QString::fromLatin1(entry.license));
        row.insert(QStringLiteral("url"), QString::fromLatin1(entry.url));
        rows.push_back(row);
    }
    return rows;
}

void LicensesPageController::open(int row) {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // With four entries, rows 0 to 3 pass; a negative row is refused before the cast would turn it
    // into a huge index.
    if (navigator == nullptr || row < 0 || static_cast<std::size_t>(row) >= kLicenseEntries.size())
        return;
    const QUrl url(QString::fromLatin1(kLicenseEntries[static_cast<std::size_t>(row)].url));
    if (!url.isValid()) return;
    const auto opener = navigator->container().read(core::urlOpenerProvider);
    // Both a missing opener and an address it declines end here silently.
    if (!opener || !opener->canOpen(url)) return;
    opener->open(url);
}

}  // namespace zorv::settings
