/*
 * Builds the settings version line from the package information and the state of the update check,
 * and decides what a tap on it does. versionLineView tests its cases in a fixed order, and the
 * first match wins: no package, loading, no value, update, up to date.
 */
#include "client/features/settings/pages/update_tile_view.h"

namespace zorv::settings {

QString versionLine(const sys::AppVersion& package, std::string_view buildVariant,
                    const UpdateTexts& text) {
    // The variant is passed with its length because a string_view need not end in a null
    // character.
    return text("version") + QLatin1Char(' ') + package.version + QStringLiteral(" (") +
           package.buildNumber + QStringLiteral(") ") +
           QString::fromLatin1(buildVariant.data(), static_cast<qsizetype>(buildVariant.size()));
}

VersionLineView versionLineView(const std::optional<sys::AppVersion>& package,
                                const providers::AsyncValue<UpdateInfo>& update,
                                std::string_view buildVariant, const UpdateTexts& text) {
    if (!package) return {};
    const QString line = versionLine(*package, buildVariant, text);
    // Tested before the value, so a result still held during a new check is not shown.
    if (update.isLoading()) return {VersionLineKind::checking, line};
    const UpdateInfo* info = update.valueOrNull();
    if (info == nullptr) return {VersionLineKind::failed, line};
    if (info->hasUpdate) {
        return {VersionLineKind::update,
                line + QLatin1Char('\n') + withVersion(text("update_available"), info->latestVersion)};
    }
    return {VersionLineKind::upToDate, line + QLatin1Char('\n') + text("up_to_date")};
}

// A true result guarantees a value, which tapVersion relies on when it dereferences valueOrNull().
bool versionTapShowsDialog(const providers::AsyncValue<UpdateInfo>& update) {
    const UpdateInfo* info = update.valueOrNull();
    return info != nullptr && info->hasUpdate;
}

// Replaces the first placeholder only, and a text without one comes back unchanged.
QString withVersion(QString text, const QString& version) {
    static const QString kPlaceholder = QStringLiteral("{version}");
    const qsizetype at = text.indexOf(kPlaceholder);
    if (at >= 0) text.replace(at, kPlaceholder.size(), version);
    return text;
}

}  // namespace zorv::settings
