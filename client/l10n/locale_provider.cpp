#include "client/l10n/locale_provider.h"

namespace zorv::l10n {

const providers::StateProvider<QLocale> localeProvider{
    "locale", [](providers::Ref&) { return QLocale(QLocale::English); }};

}  // namespace zorv::l10n
