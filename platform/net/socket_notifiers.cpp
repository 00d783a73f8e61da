/*
 * Wraps two Qt notifiers for one descriptor, and forwards their signals to the given callbacks. A
 * direction whose callback is empty gets no notifier, and switching that direction later does
 * nothing.
 */
#include "platform/net/socket_notifiers.h"

#include <QSocketNotifier>

namespace zorv::net::detail {

SocketNotifiers::SocketNotifiers(int fd, std::function<void()> onReadable,
                                 std::function<void()> onWritable) {
    if (onReadable) {
        read_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        // A QSocketNotifier starts out enabled; it is switched off here so that nothing fires
        // before the owner asks for events.
        read_->setEnabled(false);
        QObject::connect(read_.get(), &QSocketNotifier::activated, read_.get(),
                         [cb = std::move(onReadable)]() { cb(); });
    }
    if (onWritable) {
        write_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        write_->setEnabled(false);
        QObject::connect(write_.get(), &QSocketNotifier::activated, write_.get(),
                         [cb = std::move(onWritable)]() { cb(); });
    }
}

SocketNotifiers::~SocketNotifiers() {
    if (read_) read_->setEnabled(false);
    if (write_) write_->setEnabled(false);
}

void SocketNotifiers::setReadEnabled(bool enabled) {
    // Skips the call when the state already matches, so owners may repeat a setting freely.
    if (read_ && read_->isEnabled() != enabled) read_->setEnabled(enabled);
}

void SocketNotifiers::setWriteEnabled(bool enabled) {
    if (write_ && write_->isEnabled() != enabled) write_->setEnabled(enabled);
}

}  // namespace zorv::net::detail
