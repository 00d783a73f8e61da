#pragma once

#include <QString>

#include "client/features/developer_mode/experimental_feature.h"
#include "client/l10n/app_locale.h"

namespace zorv::developer {

// The identifier of the only feature with a page of its own (the anti-phishing page), which the
// developer-mode page opens whatever the switch and the platform identity say.
inline constexpr std::string_view kFeatureWithPage = "anti_phishing_alerts";

// Whether a feature's row shows a chevron and opens a page.
bool featureHasPage(const ExperimentalFeature& feature);

// The feature's platform labels in enumeration order, joined by " / " ("iOS").
QString featurePlatformLabels(const ExperimentalFeature& feature);

// The row's subtitle: the description, a line break and "dev_mode_platforms" with the
// platform labels in place of "{platforms}".
QString featureSubtitle(const ExperimentalFeature& feature, const l10n::AppLocale& locale);

// The switch is enabled only once the stored value has loaded and no confirmation is open.
inline bool developerSwitchEnabled(bool loaded, bool confirming) {
    return loaded && !confirming;
}

}  // namespace zorv::developer
