#pragma once
// Random UUIDs in their canonical upper-case text (8-4-4-4-12 hexadecimal digits).

#include <string>
#include <string_view>

namespace sentrel {

// A fresh random (version 4) UUID from the kernel's random source.
std::string randomUuidText();
// The text parses as a UUID (either case of hexadecimal digits, hyphens in place).
bool parsesAsUuid(std::string_view text);
// The text is a UUID written exactly in its canonical upper-case form.
bool isCanonicalUuidText(std::string_view text);

}  // namespace sentrel
