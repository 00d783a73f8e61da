#include "client/app/host_link.h"

#include "platform/channels/host_messenger.h"

namespace zorv::app {

bool attachHostMessenger(const ZorvMessenger* messenger) {
    if (messenger == nullptr || messenger->send == nullptr || messenger->setHandler == nullptr)
        return false;
    channels::installHostMessenger(messenger);
    return true;
}

}  // namespace zorv::app
