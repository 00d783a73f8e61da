#pragma once

#include <QString>
#include <array>
#include <cstdint>

namespace zorv::vpn {

// A fresh random identifier: a lower-case RFC 4122 version 4 UUID text (36 characters,
// 8-4-4-4-12 hexadecimal digits). The bytes come from the secure random source; when it cannot
// give them, throws CodedError("random_unavailable") rather than a weaker identifier.
// Used for start-lease identifiers, catalog transaction identifiers and the generations of
// pending-cleanup records.
QString zorvShortcutUUIDv4();

// The UUID text of 16 bytes after setting the version (byte 6: high nibble 4) and variant
// (byte 8: high bits 10) bits.
QString formatShortcutUuidV4(std::array<std::uint8_t, 16> bytes);

}  // namespace zorv::vpn
