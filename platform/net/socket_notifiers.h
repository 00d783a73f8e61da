#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace zorv::net::detail {

// The read and write readiness notifiers of one socket descriptor (level-triggered: they
// fire on every loop turn while the condition holds and they are enabled). Does not own the
// descriptor; destroy this before closing it. Callbacks may destroy this object.
class SocketNotifiers {
public:
    SocketNotifiers(int fd, std::function<void()> onReadable, std::function<void()> onWritable);
    ~SocketNotifiers();
    SocketNotifiers(const SocketNotifiers&) = delete;
    SocketNotifiers& operator=(const SocketNotifiers&) = delete;

    void setReadEnabled(bool enabled);
    void setWriteEnabled(bool enabled);

private:
    std::unique_ptr<QSocketNotifier> read_;
    std::unique_ptr<QSocketNotifier> write_;
};

}  // namespace zorv::net::detail
