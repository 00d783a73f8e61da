#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace zorv::core {
class AppNavigator;
}
namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::auth {

// What the controllers of the sign-in screens share. A controller belongs to one screen (a child
// of its QML page) and dies with it; work still running then stops at its next step without
// touching anything: its coroutines hold the alive flag and check it after every wait.
class AuthPageController : public QObject {
    Q_OBJECT

public:
    ~AuthPageController() override;

protected:
    static constexpr const char* kTag = "Auth";
    // The key of a failure that has no text of its own.
    static constexpr char kGenericErrorKey[] = "err_generic";

    explicit AuthPageController(QObject* parent);

    // The app's navigator of the screen's engine, or null outside the root view.
    core::AppNavigator* navigator() const;
    // The app's provider container, or null outside the root view.
    providers::ProviderContainer* container() const;
    // Opens a page in the browser; a failure is never reported to the user.
    void openExternal(const QString& url) const;

    // True while the screen lives; shared with the coroutines the controller starts.
    const std::shared_ptr<bool>& alive() const { return alive_; }
    // Ends the alive flag. A destructor that may resume a waiting coroutine calls it first, so
    // that the coroutine sees the screen gone.
    void markGone() { *alive_ = false; }

private:
    std::shared_ptr<bool> alive_;
};

}  // namespace zorv::auth
