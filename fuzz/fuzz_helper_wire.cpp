// The helper's wire protocol as both ends read it: the packet framing of the local service
// socket (header and dictionary), then the JSON payload of a packet as a request (what the
// helper reads) and as a reply (what its client reads). The raw bytes are also read as a payload
// on their own, so the JSON decoders are reached without having to grow a valid frame first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/transport/mac_proxy_helper_wire.h"
#include "core/transport/xpc/message.h"
#include "fuzz/support/fuzz_check.h"

namespace {

namespace xpc = sentrel::xpc;
namespace wire = sentrel::MacProxyHelperWire;

bool sameEntries(const xpc::Message& a, const xpc::Message& b) {
    if (a.entries.size() != b.entries.size()) return false;
    auto left = a.entries.begin();
    auto right = b.entries.begin();
    for (; left != a.entries.end(); ++left, ++right) {
        if (left->first != right->first || left->second.type != right->second.type ||
            left->second.bytes != right->second.bytes) {
            return false;
        }
    }
    return true;
}

void checkFrame(std::string_view packet) {
    const auto header = xpc::decodeHeader(packet);
    const auto message = xpc::decode(packet);
    if (!message) return;
    // Whatever decodes whole has a header that says the same.
    FUZZ_CHECK(header.has_value());
    FUZZ_CHECK(header->id == message->id && header->flags == message->flags);
    FUZZ_CHECK(packet.size() >= xpc::kHeaderSize + 4);

    // Written again, the packet has the same length (entries may come in another order) and
    // decodes to the same message.
    const std::string encoded = xpc::encode(*message);
    FUZZ_CHECK(encoded.size() == packet.size());
    const auto again = xpc::decode(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->id == message->id && again->flags == message->flags);
    FUZZ_CHECK(sameEntries(*again, *message));
}

bool sameReply(const sentrel::MacProxyHelperReply& a, const sentrel::MacProxyHelperReply& b) {
    const auto& x = a.status;
    const auto& y = b.status;
    return a.version == b.version && a.helperVersion == b.helperVersion && a.success == b.success &&
           a.errorCode == b.errorCode && x.state == y.state && x.sessionId == y.sessionId &&
           x.ownerUID == y.ownerUID && x.cleanupPending == y.cleanupPending &&
           x.entries == y.entries && x.reasonCode == y.reasonCode;
}

// The request reader refuses everything it cannot take with one fixed code; what it takes is a
// valid request that writes and reads back unchanged.
void checkRequest(std::string_view payload) {
    std::optional<sentrel::MacProxyHelperRequest> request;
    try {
        request = wire::decode(payload);
    } catch (const sentrel::MacProxyHelperTransportError& error) {
        FUZZ_CHECK(error.code() == sentrel::codes::kHelperInvalidRequest);
        return;
    }
    FUZZ_CHECK(request->isValid());
    FUZZ_CHECK(!zorv::fuzz::holdsNul(payload));
    const auto again = wire::decode(wire::encode(*request));
    FUZZ_CHECK(again.version == request->version && again.action == request->action &&
               again.sessionId == request->sessionId);
}

// The reply reader fails with its decode error or the JSON parser's; a reply it takes writes
// and reads back unchanged.
void checkReply(std::string_view payload) {
    std::optional<sentrel::MacProxyHelperReply> reply;
    try {
        reply = wire::decodeReply(payload);
    } catch (const sentrel::MacProxyDecodeError&) {
        return;
    } catch (const nlohmann::json::exception&) {
        return;
    }
    FUZZ_CHECK(!zorv::fuzz::holdsNul(payload));
    const std::string text = wire::encodeReply(*reply);
    const auto again = wire::decodeReply(text);
    FUZZ_CHECK(sameReply(again, *reply));
}

void checkPayload(std::string_view payload) {
    checkRequest(payload);
    checkReply(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkFrame(bytes);
    if (const auto message = xpc::decode(bytes)) {
        if (const std::string* payload = message->data("payload")) checkPayload(*payload);
    }
    checkPayload(bytes);
    return 0;
}
