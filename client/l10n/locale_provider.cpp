/*
 * Supplies the starting interface locale: the system's first interface language, or the system
 * locale's name if that list is empty, goes through fromPlatformName, which accepts either
 * separator, and then initialLocaleFor.
 */
#include "client/l10n/locale_provider.h"

#include <QLocale>
#include <QStringList>

namespace zorv::l10n {

const providers::Provider<QString> platformLocaleNameProvider{
    "platformLocaleName", [](providers::Ref&) {
        const QStringList languages = QLocale::system().uiLanguages();
        return languages.isEmpty() ? QLocale::system().name() : languages.front();
    }};

const providers::StateProvider<AppLocale> localeProvider{
    "locale", [](providers::Ref& ref) {
        return initialLocaleFor(AppLocale::fromPlatformName(ref.read(platformLocaleNameProvider)));
    }};

}  // namespace zorv::l10n
