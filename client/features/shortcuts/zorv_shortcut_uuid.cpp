/*
 * Makes random version 4 UUID texts: one function draws 16 bytes from OpenSSL, the other fixes the
 * marker bits and writes the digits, so it can be used alone with chosen bytes.
 */
#include "client/features/shortcuts/zorv_shortcut_uuid.h"

#include <openssl/rand.h>

#include "platform/async/coded_error.h"

namespace zorv::vpn {

QString zorvShortcutUUIDv4() {
    std::array<std::uint8_t, 16> bytes{};
    // RAND_bytes reports success only as 1; failures are 0 or -1, so a plain truth test would
    // accept -1.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw CodedError("random_unavailable");
    }
    return formatShortcutUuidV4(bytes);
}

QString formatShortcutUuidV4(std::array<std::uint8_t, 16> bytes) {
    // The masks keep the random low bits: 0xFF becomes 0x4F here and 0xBF in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kDigits[] = "0123456789abcdef";
    QString out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.append(QLatin1Char('-'));
        out.append(QLatin1Char(kDigits[bytes[i] >> 4]));
        out.append(QLatin1Char(kDigits[bytes[i] & 0x0F]));
    }
    return out;
}

}  // namespace zorv::vpn
