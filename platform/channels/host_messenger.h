#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/channels/binary_messenger.h"
#include "platform/channels/host_abi.h"

namespace zorv::channels {

// BinaryMessenger over the host's C ABI (the app side of the seam). Frames go out through
// ZorvMessenger::send; replies come back through a reply callback that owns only the waiting
// call's state, so a late reply after its waiter gave up (a time limit) is dropped safely,
// also after this messenger is gone. Frames from the host reach the handler installed for
// their channel and are answered exactly once, even when the handler fails.
class HostMessenger final : public BinaryMessenger {
public:
    // `host` may be null: a messenger without a native side answers every call as not
    // implemented. The host must outlive the messenger or be detached first.
    explicit HostMessenger(const ZorvMessenger* host = nullptr);
    // Removes this messenger's handlers from the host.
    ~HostMessenger() override;
    HostMessenger(const HostMessenger&) = delete;
    HostMessenger& operator=(const HostMessenger&) = delete;

    // Moves to another host (or to none); installed handlers move with it.
    void attach(const ZorvMessenger* host);

    QCoro::Task<std::string> send(std::string channel, std::string frame) override;
    void setHandler(const std::string& channel, FrameHandler handler) override;

private:
    struct Entry {
        FrameHandler handler;
    };
    static void onFrame(void* handlerContext, const char* frame, size_t length, ZorvReplyFn reply,
                        void* replyContext);

    const ZorvMessenger* host_;
    // The entries' addresses are the handler contexts the host holds.
    std::map<std::string, std::unique_ptr<Entry>> handlers_;
};

}  // namespace zorv::channels
