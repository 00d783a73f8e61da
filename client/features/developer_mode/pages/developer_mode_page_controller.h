#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/providers/subscription.h"

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::developer {

// The controller of DeveloperModePage: the developer-mode switch (turning it on asks first)
// and the rows of the experimental features.
class DeveloperModePageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The stored switch; off while it loads.
    Q_PROPERTY(bool value READ value NOTIFY switchChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY switchChanged)
    // A confirmation to turn developer mode on is open.
    Q_PROPERTY(bool confirming READ confirming NOTIFY switchChanged)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY switchChanged)
    // Row maps: id, title, subtitle, hasPage.
    Q_PROPERTY(QVariantList features READ features NOTIFY featuresChanged)
    // The page's locale, for the rows' subtitles.
    Q_PROPERTY(QLocale locale READ locale WRITE setLocale NOTIFY featuresChanged)

public:
    explicit DeveloperModePageController(QObject* parent = nullptr);
    ~DeveloperModePageController() override;

    bool value() const { return value_; }
    bool loaded() const { return loaded_; }
    bool confirming() const { return confirming_; }
    bool switchEnabled() const;
    QVariantList features() const { return features_; }
    QLocale locale() const { return locale_; }
    void setLocale(const QLocale& locale);

    // Starts following the switch (once; the page calls it when it is complete).
    Q_INVOKABLE void start();
    // The switch was flipped to `on`: off is stored at once; on is stored only after the user
    // confirms it.
    Q_INVOKABLE void change(bool on);

signals:
    void switchChanged();
    void featuresChanged();

private:
    providers::ProviderContainer* container() const;
    void rebuildFeatures();
    void setConfirming(bool confirming);
    static QCoro::Task<void> runConfirmation(DeveloperModePageController* self,
                                             std::shared_ptr<bool> alive);

    std::shared_ptr<bool> alive_;
    bool started_ = false;
    bool value_ = false;
    bool loaded_ = false;
    bool confirming_ = false;
    QVariantList features_;
    QLocale locale_;
    providers::Subscription switchSubscription_;
};

}  // namespace zorv::developer
