#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QString>

#include "platform/async/clock.h"

namespace zorv::settings {

// One copy row of the local proxy card: puts its value on the clipboard and shows a check mark
// for 1.5 s after the last copy (a copy while it shows starts the 1.5 s again). The delay runs
// on the settings clock and ends with the row.
class DesktopProxyCopyController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString value READ value WRITE setValue NOTIFY valueChanged)
    // The row's label, named in the button's tooltip.
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY tooltipChanged)
    Q_PROPERTY(QLocale locale READ locale WRITE setLocale NOTIFY tooltipChanged)
    Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)
    // "Copied {field}" while the check mark shows, else "Copy {field}".
    Q_PROPERTY(QString tooltip READ tooltip NOTIFY tooltipChanged)

public:
    explicit DesktopProxyCopyController(QObject* parent = nullptr);
    ~DesktopProxyCopyController() override;

    QString value() const { return value_; }
    void setValue(const QString& value);
    QString label() const { return label_; }
    void setLabel(const QString& label);
    QLocale locale() const { return locale_; }
    void setLocale(const QLocale& locale);
    bool copied() const { return copied_; }
    QString tooltip() const;

    // The copy button: the value goes on the clipboard and the check mark shows.
    Q_INVOKABLE void copy();

signals:
    void valueChanged();
    void copiedChanged();
    void tooltipChanged();

private:
    void setCopied(bool copied);

    QString value_;
    QString label_;
    QLocale locale_;
    bool copied_ = false;
    async::Timer resetTimer_;
};

}  // namespace zorv::settings
