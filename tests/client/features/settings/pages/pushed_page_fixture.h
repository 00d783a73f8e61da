#pragma once

// The root window signed in at the account service stand-in, with pages of the settings area
// pushed over the tab shell the way a settings row pushes them.

#include <QDir>
#include <QQmlComponent>

#include "client/features/subscription/providers/overage_monitor_provider.h"
#include "tests/client/app/root_window_fixture.h"

namespace zorv::settings::testing {

// The overage monitor without its polling.
class QuietOverageMonitor final : public subscription::OverageMonitor {
protected:
    int build(providers::Ref&) override { return 0; }
};

class PushedPageTest : public app::testing::RootWindowTest {
protected:
    // Signed in with the demo account, on "/home".
    void startSignedIn(std::vector<providers::Override> extra = {}) {
        acceptDisclosureEarlier();
        preferences_->setBool(QStringLiteral("keychain_prompt_shown"), true);
        seedStoredSession();
        extra.push_back(subscription::overageMonitorProvider.overrideWith(
            []() -> std::shared_ptr<subscription::OverageMonitor> {
                return std::make_shared<QuietOverageMonitor>();
            }));
        startApp(QStringLiteral("en-US"), std::move(extra));
        ASSERT_TRUE(reach(QStringLiteral("/home")));
    }

    // Pushes `qml` (a page of the module, e.g. "LanguagePage {}") and waits for `name`.
    QQuickItem* push(const char* qml, const QString& name) {
        auto* component = new QQmlComponent(engine_.get(), engine_.get());
        component->setData(QByteArray("import QtQuick\nimport QtQuick.Controls\nimport Zorv\n") + qml,
                           QUrl(QStringLiteral("qrc:/qt/qml/Zorv/pushed_test_page.qml")));
        EXPECT_TRUE(component->isReady()) << component->errorString().toStdString();
        state()->pushPage(component);
        QQuickItem* page = item(name);
        pumpUntil([&] { return settled(); });
        return page;
    }
    bool gone(const QString& name) {
        return pumpUntil([&] {
            return settled() && app::testing::findItem(window_->contentItem(), name) == nullptr;
        });
    }
    void speak(const l10n::AppLocale& language) {
        container_->notifier(l10n::localeProvider)->setState(language);
        async::pumpEvents(std::chrono::milliseconds(50));
    }
    static const l10n::AppLocale& locale(const char* tag) {
        for (const l10n::AppLocale& language : l10n::supportedLocales())
            if (language.tag() == QLatin1String(tag)) return language;
        return l10n::supportedLocales().front();
    }
    // Saves a picture of the window as <dir>/<language tag>/<name>.png.
    void save(const l10n::AppLocale& language, const char* name) {
        async::pumpEvents(std::chrono::milliseconds(150));
        const QDir dir(qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR") + QLatin1Char('/') +
                       language.tag());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        EXPECT_TRUE(window_->grabWindow().save(
            dir.filePath(QString::fromLatin1(name) + QStringLiteral(".png"))));
    }
    // The open dialog with this object name, or null.
    QObject* openDialog(const char* name) {
        for (QObject* found : engine_->rootObjects().front()->findChildren<QObject*>(
                 QString::fromLatin1(name)))
            if (found->property("opened").toBool()) return found;
        return nullptr;
    }
    bool dialogShown(const char* name) {
        return pumpUntil([&] { return openDialog(name) != nullptr; });
    }
    bool dialogGone(const char* name) {
        return pumpUntil([&] {
            for (QObject* found : engine_->rootObjects().front()->findChildren<QObject*>(
                     QString::fromLatin1(name)))
                if (found->property("visible").toBool()) return false;
            return true;
        });
    }
    // Clicks the button `button` of the open dialog `dialog`.
    void click(const char* dialog, const char* button) {
        QObject* open = openDialog(dialog);
        ASSERT_NE(open, nullptr) << dialog;
        auto* content = open->property("contentItem").value<QQuickItem*>();
        QQuickItem* popupItem = content ? content->parentItem() : nullptr;
        QQuickItem* found = app::testing::findItem(popupItem, QString::fromLatin1(button));
        ASSERT_NE(found, nullptr) << button;
        QMetaObject::invokeMethod(found, "clicked");
    }
};

}  // namespace zorv::settings::testing
