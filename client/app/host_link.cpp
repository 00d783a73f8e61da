#include "client/app/host_link.h"

#include "client/features/vpn/bridge/geo_tunnel_state_reader.h"
#include "client/shared/network/geo_detector.h"
#include "platform/channels/host_messenger.h"

namespace zorv::app {

bool attachHostMessenger(const ZorvMessenger* messenger) {
    if (messenger == nullptr || messenger->send == nullptr || messenger->setHandler == nullptr)
        return false;
    channels::installHostMessenger(messenger);
    // The region detector asks the native side whether a tunnel is up.
    vpn::GeoDetector::installTunnelStateReader(vpn::readGeoTunnelStateFromHost);
    return true;
}

}  // namespace zorv::app
