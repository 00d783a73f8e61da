/*
 * Derives what a feature row displays from its descriptor: whether it opens a page, and a subtitle
 * that joins the description with the platforms it exists on.
 */
#include "client/features/developer_mode/pages/developer_mode_view.h"

#include <QStringList>

#include "client/l10n/s.h"

namespace zorv::developer {

bool featureHasPage(const ExperimentalFeature& feature) {
    return feature.id == kFeatureWithPage;
}

QString featurePlatformLabels(const ExperimentalFeature& feature) {
    QStringList labels;
    // The order comes from this list, not from the descriptor: a mask of 3 gives "Android / iOS",
    // and a mask of 0 gives an empty string.
    for (AppPlatform platform :
         {AppPlatform::android, AppPlatform::ios, AppPlatform::macos, AppPlatform::windows}) {
        if (feature.existsOn(platform)) labels.push_back(label(platform));
    }
    return labels.join(QStringLiteral(" / "));
}

QString featureSubtitle(const ExperimentalFeature& feature, const l10n::AppLocale& locale) {
    // The size is passed because a string_view need not end in a null character.
    const QString description = QString::fromUtf8(feature.description.data(),
                                                  static_cast<qsizetype>(feature.description.size()));
    const QString platforms =
        l10n::S::fill(l10n::S::of(locale, QStringLiteral("dev_mode_platforms")),
                      QStringLiteral("platforms"), featurePlatformLabels(feature));
    return description + QLatin1Char('\n') + platforms;
}

}  // namespace zorv::developer
