// Internationalised domain display as tables: Punycode decoding with its bounds, the code points
// that may be shown, and the display form of whole domains.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/features/anti_phishing/anti_phishing_domain_display.h"

static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zorv::anti_phishing {
namespace {

QString u(const char* utf8) {
    return QString::fromUtf8(utf8);
}

TEST(AntiPhishingDomainDisplay, DecodesPunycode) {
    struct Case {
        const char* input;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {"mnchen-3ya", u("münchen")},
        {"bcher-kva", u("bücher")},
        {"r8jz45g", u("例え")},
        {"BCHER-KVA", u("BüCHER")},            // digits in either case, basic part kept
        {"abc-", u("abc")},                    // letters and a final "-"
        {"", u("")},                           // nothing to decode
        {"ab-m1t", u("a\u200Db")},             // decoding itself does not judge the result
        {"m\xC3\xBCnchen-3ya", std::nullopt},  // a non-ASCII code unit
        {"ab!c", std::nullopt},                // no digit
        {"mnchen-3", std::nullopt},            // a number cut off at the end
        {"99999a", std::nullopt},              // a code point above U+10FFFF
        {"99999999a", std::nullopt},           // past 2^31 - 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decodePunycode(u(c.input)), c.expected);
    }
}

TEST(AntiPhishingDomainDisplay, DisplayableCodePoints) {
    struct Case {
        char32_t first;
        char32_t last;
        bool shown;
    };
    const std::vector<Case> cases = {
        {0x00, 0x20, false},     {0x21, 0x7E, true},         {0x7F, 0xA0, false},
        {0xA1, 0xAC, true},      {0xAD, 0xAD, false},        {0xAE, 0x61B, true},
        {0x61C, 0x61C, false},   {0x61D, 0x167F, true},      {0x1680, 0x1680, false},
        {0x180E, 0x180E, false}, {0x1FFF, 0x1FFF, true},     {0x2000, 0x200F, false},
        {0x2010, 0x2027, true},  {0x2028, 0x202F, false},    {0x2030, 0x205E, true},
        {0x205F, 0x206F, false}, {0x2070, 0x2FFF, true},     {0x3000, 0x3000, false},
        {0x3001, 0xD7FF, true},  {0xD800, 0xF8FF, false},    {0xF900, 0xFEFE, true},
        {0xFEFF, 0xFEFF, false}, {0xFF00, 0xFFF8, true},     {0xFFF9, 0xFFFB, false},
        {0xFFFC, 0xDFFFF, true}, {0xE0000, 0x10FFFF, false},
    };
    for (const Case& c : cases) {
        for (char32_t p = c.first; p <= c.last; ++p) {
            ASSERT_EQ(isDisplayable(p), c.shown) << std::hex << static_cast<unsigned>(p);
        }
    }
}

TEST(AntiPhishingDomainDisplay, DisplayForm) {
    struct Case {
        const char* domain;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"example.com", "example.com"},
        {"xn--mnchen-3ya.test", "münchen.test (xn--mnchen-3ya.test)"},
        {"www.xn--bcher-kva.example", "www.bücher.example (www.xn--bcher-kva.example)"},
        // Invisible characters keep their label encoded; nothing changed: the domain alone.
        {"xn--ab-m1t.test", "xn--ab-m1t.test"},    // zero-width joiner
        {"xn--ab-t1t.test", "xn--ab-t1t.test"},    // right-to-left mark
        {"xn--ab-l13a.test", "xn--ab-l13a.test"},  // ideographic space
        {"xn--kba1n.test", "xn--kba1n.test"},      // soft hyphen after ü
        {"xn--a-i411m.test", "xn--a-i411m.test"},  // a tag character
        // One label kept, another decoded.
        {"xn--ab-m1t.xn--mnchen-3ya", "xn--ab-m1t.münchen (xn--ab-m1t.xn--mnchen-3ya)"},
        // Undecodable labels stay.
        {"xn--ab!c.test", "xn--ab!c.test"},
        {"xn--mnchen-3.test", "xn--mnchen-3.test"},
        {"xn--99999a.test", "xn--99999a.test"},
        {"xn--.test", "xn--.test"},  // decodes to nothing
        // The domain test is case-sensitive; once it passes, any case of the prefix decodes.
        {"XN--mnchen-3ya.test", "XN--mnchen-3ya.test"},
        {"XN--mnchen-3ya.xn--bcher-kva", "münchen.bücher (XN--mnchen-3ya.xn--bcher-kva)"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        EXPECT_EQ(antiPhishingDisplayDomain(u(c.domain)), u(c.shown));
    }
}

// A DNS label has at most 63 characters, "xn--" included: a longer one is never decoded, however
// well formed, and the display keeps it as written.
TEST(AntiPhishingDomainDisplay, LabelsLongerThanDnsAllowsStayEncoded) {
    const std::string fits = std::string(55, 'a') + "-8yf";      // 59: a label of 63
    const std::string tooLong = std::string(56, 'a') + "-t2f";   // 60: a label of 64
    const std::string huge = std::string(1000, 'a') + "-8yf";  // far beyond any label
    EXPECT_EQ(decodePunycode(QString::fromStdString(fits)),
              QString::fromStdString(std::string(55, 'a')) + u("ü"));
    EXPECT_EQ(decodePunycode(QString::fromStdString(tooLong)), std::nullopt);
    EXPECT_FALSE(decodePunycode(QString::fromStdString(huge)).has_value());

    const QString shown = QString::fromStdString(std::string(55, 'a')) + u("ü.test");
    const QString fitsDomain = QString::fromStdString("xn--" + fits + ".test");
    EXPECT_EQ(antiPhishingDisplayDomain(fitsDomain), shown + " (" + fitsDomain + ")");
    for (const std::string& label : {tooLong, huge}) {
        const QString domain = QString::fromStdString("xn--" + label + ".test");
        EXPECT_EQ(antiPhishingDisplayDomain(domain), domain);
        const QString upper = QString::fromStdString("XN--" + label + ".xn--" + fits);
        EXPECT_EQ(antiPhishingDisplayDomain(upper),
                  QString::fromStdString("XN--" + label + ".") +
                      QString::fromStdString(std::string(55, 'a')) + u("ü (") + upper + ")");
    }
}

TEST(AntiPhishingDomainDisplay, IdnTestIsCaseSensitive) {
    EXPECT_TRUE(isIdnDomain(QStringLiteral("a.xn--mnchen-3ya")));
    EXPECT_FALSE(isIdnDomain(QStringLiteral("XN--mnchen-3ya.test")));
    EXPECT_FALSE(isIdnDomain(QStringLiteral("axn--b.test")));
}

}  // namespace
}  // namespace zorv::anti_phishing
