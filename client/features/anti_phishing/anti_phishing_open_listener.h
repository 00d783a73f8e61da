#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_call.h"
#include "platform/channels/value.h"
#include "platform/providers/subscription.h"

namespace zorv::anti_phishing {

// The channel on which the native side asks for the alert list to be shown.
inline constexpr char kAntiPhishingChannel[] = "com.velmarshnetworks.app/anti_phishing";
inline constexpr char kConsumeOpenRequestMethod[] = "consumeOpenRequest";  // client to native
inline constexpr char kOpenListMethod[] = "openList";                      // native to client

// Asks the native side whether it holds a request to show the alert list (which it clears).
// Only the boolean true is a request; null, any other reply and every failure (a channel
// without a native handler included) are none.
QCoro::Task<bool> consumeAntiPhishingOpenRequest(
    channels::BinaryMessenger& messenger = channels::defaultMessenger());

// The open-request listener of the home shell: while it exists it serves "openList" from the
// native side, asks once after the first frame for a request that came before the interface
// existed, and keeps the anti-phishing synchronisation alive. Opening the page is asked of the
// QML side (openRequested), which pushes the page and reports its end (pageClosed); one page
// at a time. Every platform runs it.
//
// One handler serves the channel: a newer listener's handler replaces an older one's, and a
// listener that goes away removes the handler only while it is still its own, so a shell that
// is rebuilt before the old one is gone keeps answering.
class AntiPhishingOpenListenerController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool pageOpen READ pageOpen NOTIFY pageOpenChanged)

public:
    explicit AntiPhishingOpenListenerController(QObject* parent = nullptr);
    ~AntiPhishingOpenListenerController() override;

    bool pageOpen() const { return pageOpen_; }

    // Installs the handler, schedules the start-up request check and starts keeping the
    // synchronisation alive (once; the QML side calls it when it is complete).
    Q_INVOKABLE void start();
    // The page this listener opened has gone.
    Q_INVOKABLE void pageClosed();

    // The messenger of the channel (the default one unless a test sets another before start).
    void setMessenger(channels::BinaryMessenger& messenger) { messenger_ = &messenger; }

signals:
    // The page should be pushed now; the QML side passes this controller as its listener.
    void openRequested();
    void pageOpenChanged();

private:
    void openPage();
    void removeHandlerIfOwn();
    static QCoro::Task<channels::Value> handleCall(
        QPointer<AntiPhishingOpenListenerController> self, std::shared_ptr<bool> alive,
        channels::BinaryMessenger* messenger, channels::MethodCall call);
    static QCoro::Task<void> openIfRequested(QPointer<AntiPhishingOpenListenerController> self,
                                             std::shared_ptr<bool> alive,
                                             channels::BinaryMessenger* messenger);

    std::shared_ptr<bool> alive_;
    channels::BinaryMessenger* messenger_;
    std::uint64_t handlerToken_ = 0;  // 0: no handler installed by this listener
    providers::Subscription syncSubscription_;
    bool started_ = false;
    bool pageOpen_ = false;
};

}  // namespace zorv::anti_phishing
