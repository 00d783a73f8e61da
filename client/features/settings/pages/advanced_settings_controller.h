#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace zorv::settings {

// The advanced settings page's controller: whether this platform offers LAN sharing, which
// decides whether the page starts with the network sharing row.
class AdvancedSettingsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool lanSharingSupported READ lanSharingSupported NOTIFY lanSharingSupportedChanged)

public:
    explicit AdvancedSettingsController(QObject* parent = nullptr);

    bool lanSharingSupported() const { return lanSharingSupported_; }

    // Reads the platform's answer (the page calls it when it is complete).
    Q_INVOKABLE void start();

signals:
    void lanSharingSupportedChanged();

private:
    bool lanSharingSupported_ = false;
};

}  // namespace zorv::settings
