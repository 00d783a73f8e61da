/*
 * Runs the UTF-8 validator and the decoder over the same byte strings, so the two must agree on
 * what is well formed, then checks the decoded code points of one mixed text.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json/utf8.h"

using namespace zorv::json;

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

// Rows sit on both sides of each limit: C2 80 is U+0080, the first code point that needs two
// bytes, while C1 BF would spell U+007F with one byte too many.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", true},
    {"ascii_with_nul", std::string("a\0b", 3), true},
    {"two_bytes_lowest", "\xC2\x80", true},
    {"overlong_two_bytes_c0", "\xC0\x80", false},
    {"overlong_two_bytes_c1", "\xC1\xBF", false},
    {"three_bytes_lowest", "\xE0\xA0\x80", true},
    {"overlong_three_bytes", "\xE0\x9F\xBF", false},
    {"below_surrogates", "\xED\x9F\xBF", true},
    {"high_surrogate", "\xED\xA0\x80", false},
    {"low_surrogate", "\xED\xBF\xBF", false},
    {"above_surrogates", "\xEE\x80\x80", true},
    {"byte_order_mark", "\xEF\xBB\xBF", true},
    {"four_bytes_lowest", "\xF0\x90\x80\x80", true},
    {"overlong_four_bytes", "\xF0\x8F\xBF\xBF", false},
    {"highest_code_point", "\xF4\x8F\xBF\xBF", true},
    {"above_highest_code_point", "\xF4\x90\x80\x80", false},
    {"lead_f5", "\xF5\x80\x80\x80", false},
    {"lead_ff", "\xFF", false},
    {"stray_continuation", "a\x80", false},
    {"cut_short", "\xE2\x82", false},
    {"continuation_missing", "\xE2\x28\xA1", false},
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, AcceptsOnlyStrictUtf8) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(decodeUtf8(c.bytes).has_value(), c.valid);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Test, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8, DecodesEveryCodePointInOrder) {
    // The literal is split because a hex escape would swallow the following "a" as another digit.
    // The length is explicit because of the NUL: 3+1+1+2+3+4 = 14 bytes.
    const std::string text = std::string(
        "\xEF\xBB\xBF"
        "a\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
        14);
    EXPECT_EQ(decodeUtf8(text), std::u32string(U"\uFEFFa\0\u00E9\u20AC\U0001F600", 6));
}

}  // namespace
