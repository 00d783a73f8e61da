// The reader of the resolver file whose private "nameserver" entries a tun session keeps for the
// LAN's names. Whatever the bytes, it never throws, and every address it keeps is a private IPv4
// address that stood on a line of its own, in file order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>

#include "client/features/vpn/session/lan_dns_capture.h"
#include "fuzz/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::vector<std::string> servers = zorv::vpn::lanDnsServersFromText(text);
    FUZZ_CHECK(servers.size() <= static_cast<std::size_t>(text.count('\n')) + 1);
    qsizetype from = 0;
    for (const std::string& server : servers) {
        FUZZ_CHECK(zorv::vpn::isPrivateV4(server));
        FUZZ_CHECK(server.size() <= 15);
        // Found in the text after the previous one.
        const qsizetype at =
            text.indexOf(QByteArrayView(server.data(), qsizetype(server.size())), from);
        FUZZ_CHECK(at >= 0);
        from = at + qsizetype(server.size());
    }
    return 0;
}
