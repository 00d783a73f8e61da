#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QString>

#include "client/l10n/app_locale.h"

namespace zorv::l10n {

// Every user-visible text of the client is looked up here by key. Failure and status codes are
// keys too, so a screen shows a code by looking it up; a key without a text is shown as itself.
//
// Fallback per key: main[tag], supplementary[tag], main["en"], supplementary["en"], the key.
// A tag that is not one of the five interface languages (zh-Hant-TW, ko-KR, ja, fr) therefore
// reads English.
class S {
public:
    static QString of(const AppLocale& locale, const QString& key);
    static QString of(const QString& tag, const QString& key);

    // Replaces every occurrence of "{name}" in `text` by `value` (plain text, no formatting).
    static QString fill(QString text, const QString& name, const QString& value);
};

// `S.of(locale, "key")` for QML. Screens pass the `locale` of their control, which the root window
// sets to one of the five interface languages; the Qt locale is read back as that language.
class STexts : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(S)
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString of(const QLocale& locale, const QString& key) const;
    // The same with "{name}" replaced by `value`.
    Q_INVOKABLE QString fill(const QLocale& locale, const QString& key, const QString& name,
                             const QString& value) const;

    // The interface language a Qt locale stands for (one of the five).
    static const AppLocale& interfaceLocaleOf(const QLocale& locale);
};

}  // namespace zorv::l10n
