#pragma once

#include <QString>
#include <optional>
#include <string>

namespace zorv::anti_phishing {

// Domains arrive from the native check in their ASCII form, internationalised labels written as
// "xn--" and Punycode. The page shows the characters an attacker chose, but only when every one
// of them can be seen, and always next to the ASCII form. Pure functions; no platform involved.

// True when at least one label (the parts between ".") begins with "xn--"; case-sensitive, so a
// domain whose only such label is written "XN--" does not count.
bool isIdnDomain(const QString& domain);

// Punycode decoding (base 36, tmin 1, tmax 26, skew 38, damp 700, initial bias 72, initial n 128)
// of a label without its "xn--" prefix. None when the input is longer than a label allows
// (59 characters, 63 with the prefix), holds a non-ASCII code unit or a character that is no
// digit, ends inside a number, overflows 2^31 - 1, or yields a code point above U+10FFFF. The
// basic part (before the last "-") is kept as written, case included.
std::optional<std::u32string> decodePunycodeCodePoints(const QString& input);
std::optional<QString> decodePunycode(const QString& input);

// Whether a decoded code point may be shown: false for controls, spaces, invisible format and
// direction characters, surrogates, private use and tags; true otherwise.
bool isDisplayable(char32_t codePoint);

// The text to show for a domain: the domain itself unless it is internationalised; otherwise each
// "xn--" label (prefix in any case) of at most 63 characters decoded when the decoding exists, is
// not empty and is wholly displayable, and, when that changed anything, "<decoded> (<domain>)".
QString antiPhishingDisplayDomain(const QString& domain);

}  // namespace zorv::anti_phishing
