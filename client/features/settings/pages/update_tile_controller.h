#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/features/settings/pages/update_tile_view.h"
#include "client/features/settings/providers/update_provider.h"
#include "platform/providers/subscription.h"

namespace zorv::core {
class AppNavigator;
}

namespace zorv::settings {

// Object names of the update check's dialogs and their buttons.
inline constexpr char kCheckingDialogName[] = "update.checkingDialog";
inline constexpr char kUpdateDialogName[] = "update.dialog";
inline constexpr char kUpdateLaterName[] = "update.dialog.later";
inline constexpr char kUpdateDownloadName[] = "update.dialog.download";
inline constexpr char kUpToDateDialogName[] = "update.upToDateDialog";
inline constexpr char kUpToDateOkName[] = "update.upToDateDialog.ok";

// The controller of the update rows of the settings list (CheckUpdateTile and UpdateTile, a
// child of each). The version line calls start() and follows the package information and the
// update check; the check row only runs checkForUpdate(). Sequences stop at their next step
// once the row is gone (the alive flag).
class UpdateTileController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // "hidden", "checking", "failed", "update" or "upToDate".
    Q_PROPERTY(QString lineState READ lineState NOTIFY lineChanged)
    Q_PROPERTY(QString lineText READ lineText NOTIFY lineChanged)
    // The locale of the row: the texts the controller builds.
    Q_PROPERTY(QLocale locale READ locale WRITE setLocale NOTIFY localeChanged)

public:
    explicit UpdateTileController(QObject* parent = nullptr);
    ~UpdateTileController() override;

    QString lineState() const;
    QString lineText() const { return line_.text; }
    QLocale locale() const { return locale_; }
    void setLocale(const QLocale& locale);

    // Follows the package information and the update check (a check runs when there is no
    // result). Once; does nothing without a navigator.
    Q_INVOKABLE void start();
    // The version line's tap: the update dialog for a result with an update, else a new check.
    Q_INVOKABLE void tapVersion();
    // The check row's tap: a fresh check behind a progress dialog, then the update dialog or the
    // up-to-date dialog (nothing more on a failure).
    Q_INVOKABLE void checkForUpdate();

signals:
    void lineChanged();
    void localeChanged();

private:
    UpdateTexts texts() const;
    void recompute();

    // Shows the update dialog for `info`; Download opens its address in the browser.
    static QCoro::Task<void> showUpdateDialog(core::AppNavigator* navigator, UpdateInfo info,
                                              UpdateTexts text);
    static QCoro::Task<void> runCheck(UpdateTileController* self, std::shared_ptr<bool> alive);

    std::shared_ptr<bool> alive_;
    bool started_ = false;
    QLocale locale_;
    std::optional<sys::AppVersion> package_;
    UpdateWatch::Value update_;
    VersionLineView line_;
    providers::Subscription packageSubscription_;
    UpdateWatch updateWatch_;
};

}  // namespace zorv::settings
