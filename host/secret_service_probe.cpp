/*
 * Finds out whether a Secret Service can be reached on the session bus, without blocking. It first
 * asks the bus whether the name has an owner and, if not, whether the bus could start one. The
 * callback gets no value when either holds, otherwise a reason that secretServiceUnreachableLine
 * can put into a full sentence.
 */
#include "host/secret_service_probe.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <memory>

namespace zorv::host {

namespace {

const QString kSecretServiceName = QStringLiteral("org.freedesktop.secrets");

// Addressed to the bus itself, not to the secret service, so that asking does not start the
// service.
QDBusMessage busQuestion(const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

// The three timeout kinds share one text that names the limit; any other error is quoted with its
// own message.
QString unanswered(const QDBusError& error, std::chrono::milliseconds limit) {
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
        error.type() == QDBusError::TimedOut) {
        return QStringLiteral("the session bus did not answer within %1 ms").arg(limit.count());
    }
    return QStringLiteral("the session bus refused the question (%1)").arg(error.message());
}

// Sends `question` and hands its reply to `next` on the thread of `context`. The watcher is the
// context's child, so it goes with it.
template <typename Reply>
void ask(QDBusConnection bus, const QDBusMessage& question, std::chrono::milliseconds limit,
         QObject* context, std::function<void(const QDBusPendingReply<Reply>&)> next) {
    // The limit applies to each question separately: with 2000 ms, a probe that needs both may
    // take about 4000 ms.
    auto* watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(question, static_cast<int>(limit.count())), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [next = std::move(next)](QDBusPendingCallWatcher* finished) {
                         const QDBusPendingReply<Reply> reply = *finished;
                         // Deleted later because the watcher is still emitting the signal that
                         // runs this lambda.
                         finished->deleteLater();
                         next(reply);
                     });
}

}  // namespace

// The callback runs from the event loop, never inside this call. If the context is destroyed
// first, it does not run at all, so the caller must not count on an answer after that.
void probeSecretService(const QDBusConnection& bus, std::chrono::milliseconds limit,
                        QObject* context, std::function<void(std::optional<QString>)> done) {
    if (!bus.isConnected()) {
        const QString detail =
            bus.lastError().isValid() ? bus.lastError().message() : QStringLiteral("not connected");
        // Told from the event loop, as the bus's answers are.
        QMetaObject::invokeMethod(
            context,
            [done = std::move(done), detail] {
                done(QStringLiteral("no D-Bus session bus (%1)").arg(detail));
            },
            Qt::QueuedConnection);
        return;
    }
    QDBusMessage owned = busQuestion(QStringLiteral("NameHasOwner"));
    owned << kSecretServiceName;
    // Both questions may end the probe, so their lambdas share one callback; each path calls it
    // once and returns.
    auto shared = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
    ask<bool>(bus, owned, limit, context,
              [bus, limit, context, shared](const QDBusPendingReply<bool>& reply) {
                  // An error ends the probe here, since a bus that failed the first question is
                  // not asked the second.
                  if (reply.isError()) return (*shared)(unanswered(reply.error(), limit));
                  if (reply.value()) return (*shared)(std::nullopt);
                  // Not running: the bus may still start it on the first call.
                  ask<QStringList>(
                      bus, busQuestion(QStringLiteral("ListActivatableNames")), limit, context,
                      [limit, shared](const QDBusPendingReply<QStringList>& names) {
                          if (names.isError()) return (*shared)(unanswered(names.error(), limit));
                          // A service that can be started counts as reachable, even though it is
                          // not running yet.
                          if (names.value().contains(kSecretServiceName))
                              return (*shared)(std::nullopt);
                          (*shared)(QStringLiteral(
                              "nothing on the session bus provides org.freedesktop.secrets"));
                      });
              });
}

QString secretServiceUnreachableLine(const QString& why) {
    return QStringLiteral(
               "the secure store (Secret Service) cannot be reached: %1; start a desktop keyring "
               "or run scripts/run.sh, which starts a private one")
        .arg(why);
}

}  // namespace zorv::host
