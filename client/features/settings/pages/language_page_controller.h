#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "platform/providers/subscription.h"

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::settings {

// The controller of LanguagePage: the five language rows with the check mark on the current
// interface locale, and the choice of a language.
class LanguagePageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title CONSTANT)
    // Row maps: label, lang, marked.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)

public:
    explicit LanguagePageController(QObject* parent = nullptr);
    ~LanguagePageController() override;

    QString title() const;
    QVariantList rows() const { return rows_; }

    // Starts following the interface locale (once; the page calls it when it is complete).
    Q_INVOKABLE void start();
    // The tap of the row at `row`: the interface switches to its language and the account
    // service is told about it without waiting for its answer (a failure changes nothing
    // here). The page closes itself afterwards.
    Q_INVOKABLE void choose(int row);

signals:
    void rowsChanged();

private:
    providers::ProviderContainer* container() const;
    void rebuild(std::optional<std::size_t> marked);

    bool started_ = false;
    QVariantList rows_;
    providers::Subscription localeSubscription_;
};

}  // namespace zorv::settings
