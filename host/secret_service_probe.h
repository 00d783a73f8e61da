#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

namespace zorv::host {

// How long each question to the session bus may take before the probe counts it unanswered.
inline constexpr std::chrono::milliseconds kSecretServiceProbeLimit{3000};

// Asks `bus` once whether the app's secure store (the Secret Service, org.freedesktop.secrets)
// can be reached: a connected bus on which the name has an owner, or which would start one on
// demand (an activatable name). Never touches the store itself. Each question is bounded by
// `limit`; the bus ends an unanswered call by itself, so `done` always comes, once, on the
// thread of `context`: std::nullopt when the store can be reached, else why not (e.g. "no
// D-Bus session bus (...)"). Nothing is called once `context` is gone.
void probeSecretService(const QDBusConnection& bus, std::chrono::milliseconds limit,
                        QObject* context, std::function<void(std::optional<QString>)> done);

// The line the host prints when the probe says the store cannot be reached: what failed and how
// to get a store.
QString secretServiceUnreachableLine(const QString& why);

}  // namespace zorv::host
