/*
 * Turns the "xn--" labels of a domain into readable characters for display, keeping the ASCII form
 * beside them. antiPhishingDisplayDomain splits the domain at the dots, decodes each candidate
 * label with decodePunycodeCodePoints and passes every code point through isDisplayable. A label
 * that fails any step keeps its ASCII spelling while the others are still decoded. No state is
 * kept between calls.
 */
#include "client/features/anti_phishing/anti_phishing_domain_display.h"

#include <QStringList>
#include <cstdint>

namespace zorv::anti_phishing {
namespace {

constexpr std::int64_t kBase = 36;
constexpr std::int64_t kTMin = 1;
constexpr std::int64_t kTMax = 26;
constexpr std::int64_t kSkew = 38;
constexpr std::int64_t kDamp = 700;
constexpr std::int64_t kInitialBias = 72;
constexpr std::int64_t kInitialN = 128;
constexpr std::int64_t kMaxInt = 0x7FFFFFFF;
constexpr std::int64_t kMaxCodePoint = 0x10FFFF;
// A DNS label holds at most 63 characters, the "xn--" prefix included. Anything longer is no
// domain the check can have met, and decoding it costs time that grows with the square of its
// length (each code point is inserted into the output so far).
constexpr qsizetype kMaxLabelLength = 63;
constexpr qsizetype kAcePrefixLength = 4;
constexpr qsizetype kMaxEncodedLength = kMaxLabelLength - kAcePrefixLength;

// Letters of either case give 0 to 25 and the digits "0" to "9" give 26 to 35, so "a" is 0 and "9"
// is 35.
std::optional<std::int64_t> digitValue(char16_t c) {
    if (c >= u'a' && c <= u'z') return c - u'a';
    if (c >= u'A' && c <= u'Z') return c - u'A';
    if (c >= u'0' && c <= u'9') return c - u'0' + 26;
    return std::nullopt;
}

// Computes the bias for the next number from the size of the last one. numPoints counts the point
// about to be inserted, so it is at least 1 and the division is defined. A first delta of 745 with
// 6 points shrinks to 745 / 700 = 1, stays 1, and gives 36 * 1 / 39 = 0.
std::int64_t adapt(std::int64_t delta, std::int64_t numPoints, bool firstTime) {
    delta = firstTime ? delta / kDamp : delta / 2;
    delta += delta / numPoints;
    std::int64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
}

bool startsWithAcePrefixAnyCase(const QString& label) {
    if (label.size() < 4) return false;
    const QChar x = label.at(0);
    const QChar n = label.at(1);
    return (x == u'x' || x == u'X') && (n == u'n' || n == u'N') && label.at(2) == u'-' &&
           label.at(3) == u'-';
}

}  // namespace

bool isIdnDomain(const QString& domain) {
    const QStringList labels = domain.split(u'.');
    for (const QString& label : labels) {
        if (label.startsWith(QStringLiteral("xn--"))) return true;
    }
    return false;
}

std::optional<std::u32string> decodePunycodeCodePoints(const QString& input) {
    if (input.size() > kMaxEncodedLength) return std::nullopt;
    for (const QChar c : input) {
        if (c.unicode() > 127) return std::nullopt;
    }
    std::u32string output;
    // The last dash separates the basic part from the numbers, since the basic part may hold
    // dashes itself. Without a dash, the whole input is numbers.
    const qsizetype lastDash = input.lastIndexOf(u'-');
    qsizetype in = 0;
    if (lastDash >= 0) {
        for (qsizetype j = 0; j < lastDash; ++j) output.push_back(input.at(j).unicode());
        in = lastDash + 1;
    }
    std::int64_t n = kInitialN;
    std::int64_t i = 0;
    std::int64_t bias = kInitialBias;
    const qsizetype length = input.size();
    // Each round reads one number and inserts one code point. For "bcher-kva" the digits 10, 21
    // and 0 give i = 10 + 21 * 35 = 745; with 6 positions, n becomes 128 + 745 / 6 = 252 (U+00FC)
    // and i becomes 745 % 6 = 1, which makes "bücher".
    while (in < length) {
        const std::int64_t oldI = i;
        std::int64_t w = 1;
        for (std::int64_t k = kBase;; k += kBase) {
            if (in >= length) return std::nullopt;
            const auto digit = digitValue(input.at(in++).unicode());
            if (!digit) return std::nullopt;
            // Tested by division before the multiplication, so i never passes kMaxInt.
            if (*digit > (kMaxInt - i) / w) return std::nullopt;
            i += *digit * w;
            const std::int64_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
            // A digit below the threshold is the last of its number; a larger one means that more
            // digits follow.
            if (*digit < t) break;
            if (w > kMaxInt / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        const auto count = static_cast<std::int64_t>(output.size()) + 1;
        bias = adapt(i - oldI, count, oldI == 0);
        n += i / count;
        i %= count;
        if (n > kMaxCodePoint) return std::nullopt;
        output.insert(output.begin() + i, static_cast<char32_t>(n));
        // The next number counts on from the position after the inserted point.
        ++i;
    }
    return output;
}

std::optional<QString> decodePunycode(const QString& input) {
    const auto points = decodePunycodeCodePoints(input);
    if (!points) return std::nullopt;
    return QString::fromUcs4(points->data(), static_cast<qsizetype>(points->size()));
}

bool isDisplayable(char32_t c) {
    if (c < 0x21) return false;
    if (c >= 0x7F && c <= 0xA0) return false;
    if (c == 0xAD || c == 0x61C || c == 0x1680 || c == 0x180E) return false;
    if (c >= 0x2000 && c <= 0x200F) return false;
    if (c >= 0x2028 && c <= 0x202F) return false;
    if (c >= 0x205F && c <= 0x206F) return false;
    if (c == 0x3000 || c == 0xFEFF) return false;
    if (c >= 0xFFF9 && c <= 0xFFFB) return false;
    // One range covers both the surrogates (U+D800 to U+DFFF) and the private use area (U+E000 to
    // U+F8FF), which the decoder lets through.
    if (c >= 0xD800 && c <= 0xF8FF) return false;
    if (c >= 0xE0000) return false;
    return true;
}

QString antiPhishingDisplayDomain(const QString& domain) {
    if (!isIdnDomain(domain)) return domain;
    QStringList labels = domain.split(u'.');
    for (QString& label : labels) {
        // isIdnDomain has already found one lowercase "xn--" label; from here an "XN--" label in
        // the same domain is decoded too.
        if (!startsWithAcePrefixAnyCase(label) || label.size() > kMaxLabelLength) continue;
        const auto points = decodePunycodeCodePoints(label.mid(kAcePrefixLength));
        if (!points || points->empty()) continue;
        bool shown = true;
        for (const char32_t c : *points) {
            if (!isDisplayable(c)) {
                shown = false;
                break;
            }
        }
        if (!shown) continue;
        label = QString::fromUcs4(points->data(), static_cast<qsizetype>(points->size()));
    }
    const QString result = labels.join(u'.');
    // Equal text means that no label was replaced, so the domain is not repeated in brackets.
    // Otherwise "xn--bcher-kva.example" gives "bücher.example (xn--bcher-kva.example)".
    if (result == domain) return domain;
    return result + QStringLiteral(" (") + domain + QStringLiteral(")");
}

}  // namespace zorv::anti_phishing
