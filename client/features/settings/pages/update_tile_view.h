#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string_view>

#include "client/features/settings/providers/update_provider.h"
#include "platform/providers/async_value.h"
#include "platform/system/device_info.h"

namespace zorv::settings {

// Looks a text up by key in the shown language.
using UpdateTexts = std::function<QString(const char* key)>;

// What the version line shows.
enum class VersionLineKind {
    hidden,     // the package information is not known (yet)
    checking,   // the line and a small progress circle below it
    failed,     // the line alone
    update,     // the line and "Version x available", all in green
    upToDate,   // the line and "Up to date"
};

struct VersionLineView {
    VersionLineKind kind = VersionLineKind::hidden;
    // The whole text: "Version 1.4.2 (57) macos-universal", then for an update or no update a
    // line break and the status.
    QString text;
};

// "version" + " " + version + " (" + build + ") " + build kind.
QString versionLine(const sys::AppVersion& package, std::string_view buildVariant,
                    const UpdateTexts& text);

// The version line for the package information (none while loading or failed) and the update
// check's state.
VersionLineView versionLineView(const std::optional<sys::AppVersion>& package,
                                const providers::AsyncValue<UpdateInfo>& update,
                                std::string_view buildVariant, const UpdateTexts& text);

// A tap on the version line shows the update dialog only for a result with an update; in
// every other state it starts a new check.
bool versionTapShowsDialog(const providers::AsyncValue<UpdateInfo>& update);

// `text` with the first "{version}" replaced by `version`.
QString withVersion(QString text, const QString& version);

}  // namespace zorv::settings
