/*
 * Exercises the JSON layer end to end: text is parsed under a byte bound and a depth bound, values
 * are read from under a key by strict or lenient readers, and values are written back as compact
 * text. The table-driven tests reduce each outcome to a single string, so results and failures can
 * share one table. Results are rendered with writeCompact, so a change in the writer can also fail
 * reader and parser cases. The remaining tests mostly build values in code, because JSON text has
 * no way to express infinities or invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "platform/json/json_parse.h"
#include "platform/json/json_read.h"
#include "platform/json/json_write.h"

using namespace zorv::json;

namespace {

// This is 1048576 bytes, far more than any document in these tables, so cases that pass it never
// meet the size bound. The size cases pass 6 instead.
constexpr std::size_t kBound = 1 << 20;

// Chooses which required/optional pair of readers readKey calls. The kinds decimal and number
// differ on integers: for 443, decimal is refused while number gives 443.0.
enum class Kind { string, boolean, integer, decimal, number, truncated, object, array };

// What a keyed reader gives, written as text: the compact JSON of the result, "absent", or
// "error:<code>".
std::string readKey(const Value& document, Kind kind, bool required) {
    // The key is fixed, so a table document tests a missing key simply by using another name, as
    // {"w":"x"} does.
    const char* key = "v";
    try {
        // An optional holding an empty string still counts as present and is shown as a pair of
        // quotes, which keeps it apart from "absent".
        auto show = [](const auto& optional) -> std::string {
            return optional ? writeCompact(Value(*optional)) : "absent";
        };
        // The optional object and array readers return a pointer instead of an optional, so here a
        // null pointer is what stands for an absent key.
        auto showPointer = [](const Value* value) -> std::string {
            return value ? writeCompact(*value) : "absent";
        };
        // There is no default label, so a compiler that checks enum switches can point out a new
        // Kind without a case here.
        switch (kind) {
            case Kind::string:
                return required ? writeCompact(requiredString(document, key))
                                : show(optionalString(document, key));
            case Kind::boolean:
                return required ? writeCompact(requiredBool(document, key))
                                : show(optionalBool(document, key));
            case Kind::integer:
                return required ? writeCompact(requiredInt(document, key))
                                : show(optionalInt(document, key));
            case Kind::decimal:
                return required ? writeCompact(requiredDouble(document, key))
                                : show(optionalDouble(document, key));
            case Kind::number:
                return required ? writeCompact(requiredNumber(document, key))
                                : show(optionalNumber(document, key));
            case Kind::truncated:
                return required ? writeCompact(requiredTruncatedInt(document, key))
                                : show(optionalTruncatedInt(document, key));
            case Kind::object:
                return required ? writeCompact(requiredObject(document, key))
                                : showPointer(optionalObject(document, key));
            case Kind::array:
                return required ? writeCompact(requiredArray(document, key))
                                : showPointer(optionalArray(document, key));
        }
    } catch (const JsonError& error) {
        // Only JsonError becomes text. An exception of another type leaves the function and fails
        // the test by itself.
        return "error:" + error.code();
    }
    // Control gets here only when kind matches no case. No table row expects this text, so such a
    // call fails its test.
    return "unreachable";
}

// One row of the reader table. The name becomes part of a GoogleTest test name, so it has to be
// unique in the table and use only letters, digits and underscores.
struct ReadCase {
    const char* name;
    const char* document;
    Kind kind;
    bool required;
    const char* expected;
};

// The integer rows pin both ends of the 64-bit range. 9223372036854775808 is one too many and is
// out of range, while -9223372036854775809, which no 64-bit integer type can hold, is refused as a
// wrong type, just like 443.0. Truncation drops the fraction, so -2.5 gives -2 where rounding down
// would give -3. The largest int64 must come through truncation unchanged, which rules out a
// detour through double: that would round it up to 9223372036854775808.
const ReadCase kReadCases[] = {
    {"text", R"({"v":"Grüße ✓"})", Kind::string, true, R"("Grüße ✓")"},
    {"empty_text_stays_text", R"({"v":""})", Kind::string, false, R"("")"},
    {"number_is_not_text", R"({"v":5})", Kind::string, true, "error:json_wrong_type"},
    {"missing_required_key", R"({"w":"x"})", Kind::string, true, "error:json_missing_key"},
    {"null_under_required_key", R"({"v":null})", Kind::string, true, "error:json_wrong_type"},
    {"missing_optional_key", R"({})", Kind::string, false, "absent"},
    {"null_under_optional_key", R"({"v":null})", Kind::string, false, "absent"},
    {"wrong_type_under_optional_key", R"({"v":true})", Kind::string, false,
     "error:json_wrong_type"},
    {"container_not_an_object", R"(["v"])", Kind::string, false, "error:json_wrong_type"},
    {"bool", R"({"v":false})", Kind::boolean, true, "false"},
    {"one_is_not_bool", R"({"v":1})", Kind::boolean, true, "error:json_wrong_type"},
    {"text_true_is_not_bool", R"({"v":"true"})", Kind::boolean, false, "error:json_wrong_type"},
    {"integer", R"({"v":443})", Kind::integer, true, "443"},
    {"decimal_is_not_integer", R"({"v":443.0})", Kind::integer, true, "error:json_wrong_type"},
    {"exponent_is_not_integer", R"({"v":4e2})", Kind::integer, false, "error:json_wrong_type"},
    {"text_is_not_integer", R"({"v":"443"})", Kind::integer, true, "error:json_wrong_type"},
    {"int64_max", R"({"v":9223372036854775807})", Kind::integer, true, "9223372036854775807"},
    {"int64_min", R"({"v":-9223372036854775808})", Kind::integer, true, "-9223372036854775808"},
    {"above_int64_max", R"({"v":9223372036854775808})", Kind::integer, true,
     "error:json_out_of_range"},
    {"uint64_max", R"({"v":18446744073709551615})", Kind::integer, false,
     "error:json_out_of_range"},
    {"below_int64_min", R"({"v":-9223372036854775809})", Kind::integer, true,
     "error:json_wrong_type"},
    {"decimal", R"({"v":443.0})", Kind::decimal, true, "443.0"},
    {"integer_is_not_decimal", R"({"v":443})", Kind::decimal, true, "error:json_wrong_type"},
    {"number_from_integer", R"({"v":443})", Kind::number, true, "443.0"},
    {"number_from_decimal", R"({"v":-0.25})", Kind::number, true, "-0.25"},
    {"text_is_not_number", R"({"v":"1"})", Kind::number, false, "error:json_wrong_type"},
    {"truncated_positive", R"({"v":1500.9})", Kind::truncated, true, "1500"},
    {"truncated_towards_zero", R"({"v":-2.5})", Kind::truncated, true, "-2"},
    {"truncated_integer_unchanged", R"({"v":9223372036854775807})", Kind::truncated, true,
     "9223372036854775807"},
    {"truncated_too_large", R"({"v":1e19})", Kind::truncated, true, "error:json_out_of_range"},
    {"truncated_text", R"({"v":"3"})", Kind::truncated, false, "error:json_wrong_type"},
    {"truncated_bool", R"({"v":true})", Kind::truncated, true, "error:json_wrong_type"},
    {"object_keeps_key_order", R"({"v":{"b":1,"a":2.0}})", Kind::object, true,
     R"({"b":1,"a":2.0})"},
    {"list_is_not_object", R"({"v":[]})", Kind::object, false, "error:json_wrong_type"},
    {"null_object_is_absent", R"({"v":null})", Kind::object, false, "absent"},
    {"array", R"({"v":[1,2.0,"x"]})", Kind::array, true, R"([1,2.0,"x"])"},
    {"object_is_not_array", R"({"v":{}})", Kind::array, true, "error:json_wrong_type"},
};

class JsonReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonReadTest, ReadsOnlyTheAskedKind) {
    const ReadCase& c = GetParam();
    // The parsed document is a temporary that lives until the end of this statement, so a pointer
    // the reader returns into it stays usable while readKey turns it into text.
    EXPECT_EQ(readKey(parse(c.document, kBound), c.kind, c.required), c.expected);
}

// Without the name generator the tests would be numbered, and a failure would not say which row it
// came from.
INSTANTIATE_TEST_SUITE_P(Cases, JsonReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The lenient lookups never throw: a container that is not an object has no members.
TEST(JsonRead, LenientLookupsTellNullFromAbsent) {
    // Each row holds two expected texts because the two lookups differ on one input: for
    // {"v":null}, member finds a value that prints as "null", while presentMember reports nothing.
    struct Case {
        const char* document;
        const char* member;         // what member finds under "v"
        const char* presentMember;  // what presentMember finds under "v"
    } const cases[] = {
        {R"({"v":1})", "1", "1"},           {R"({"v":null})", "null", "absent"},
        {R"({"w":1})", "absent", "absent"}, {R"(["v"])", "absent", "absent"},
        {R"("v")", "absent", "absent"},
    };
    auto show = [](const Value* value) { return value ? writeCompact(*value) : "absent"; };
    for (const auto& c : cases) {
        // The document is kept in a named variable because both lookups return pointers, which are
        // followed only after the lookup has finished.
        const Value document = parse(c.document, kBound);
        EXPECT_EQ(show(member(document, "v")), c.member) << c.document;
        EXPECT_EQ(show(presentMember(document, "v")), c.presentMember) << c.document;
    }
}

// Values are built directly here, since NaN and the infinities have no JSON spelling that parse
// would accept.
TEST(JsonRead, NonFiniteNumbersDoNotTruncate) {
    const double kinds[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    for (double d : kinds) {
        try {
            asTruncatedInt(Value(d));
            // Reached only when the call above did not throw. It records the failure and lets the
            // loop go on to the next value.
            ADD_FAILURE() << "accepted " << d;
        } catch (const JsonError& error) {
            // Catching by hand, instead of using EXPECT_THROW, allows the error code to be checked
            // along with the type.
            EXPECT_EQ(error.code(), kOutOfRange);
        }
    }
    // The edges of the 64-bit range as decimals.
    EXPECT_EQ(asTruncatedInt(Value(-9223372036854775808.0)),
              std::numeric_limits<std::int64_t>::min());
    // This double is exactly 2^63, one past the largest int64. That largest value has no exact
    // double and rounds up to 2^63, so a range check written as "not greater than the maximum"
    // would let this through. The lower edge, -2^63, is exact and valid.
    EXPECT_THROW(asTruncatedInt(Value(9223372036854775808.0)), JsonError);
}

// One row of the parser table, with its own bounds. The texts are std::string because some contain
// a NUL byte, at which a plain C string would end.
struct ParseCase {
    const char* name;
    std::string text;
    std::size_t maxBytes;
    int maxDepth;
    std::string expected;  // compact text of the result, or "error:<code>"
};

// Builds arrays inside arrays: nested(2) gives "[[]]". The depth must be at least 1 for the result
// to be valid JSON, since 0 gives an empty text.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The call to writeCompact is inside the try block too, so a document that parses but cannot be
// written would also show up as an error code.
std::string parseToText(const ParseCase& c) {
    try {
        return writeCompact(parse(c.text, c.maxBytes, c.maxDepth));
    } catch (const JsonError& error) {
        return "error:" + error.code();
    }
}

// The bounds are inclusive. "abcd" with its quotes is 6 bytes and passes a bound of 6; "abcde" is
// 7 and fails. {"a":{"b":{"c":[]}}} has three objects and one array, so 4 levels against a bound
// of 3. The text with 100 brackets after a NUL must be reported as malformed, not too deep,
// although 100 exceeds 64. Exponents make decimals: 1E2 comes back as 100.0. A repeated key keeps
// its first position but takes the last value.
const ParseCase kParseCases[] = {
    {"keeps_order_and_number_kinds", R"( { "b" : 1 , "a" : [443, 443.0, -0.5e1, 1E2] } )", kBound,
     64, R"({"b":1,"a":[443,443.0,-5.0,100.0]})"},
    {"unicode_escapes_become_utf8", R"(["\u00e9\ud83d\ude00", "日本"])", kBound, 64,
     R"(["é😀","日本"])"},
    {"repeated_key_keeps_first_place_last_value", R"({"a":1,"b":2,"a":3})", kBound, 64,
     R"({"a":3,"b":2})"},
    {"int64_edges_exact", "[9223372036854775807,-9223372036854775808,18446744073709551615]", kBound,
     64, "[9223372036854775807,-9223372036854775808,18446744073709551615]"},
    {"empty_text", "", kBound, 64, "error:json_malformed"},
    {"unclosed", R"({"a":1)", kBound, 64, "error:json_malformed"},
    {"trailing_text", R"({"a":1} x)", kBound, 64, "error:json_malformed"},
    // A raw NUL ends the parser's input: text after it must still refuse the document.
    {"text_after_nul", std::string(R"({"a":1})") + '\0' + "junk", kBound, 64,
     "error:json_malformed"},
    {"nul_before_deep_text", "1" + std::string(1, '\0') + nested(100), kBound, 64,
     "error:json_malformed"},
    {"escaped_nul_in_string", R"(["a\u0000b"])", kBound, 64, std::string("[\"a\\u0000b\"]")},
    {"trailing_comma", R"({"a":1,})", kBound, 64, "error:json_malformed"},
    {"comment", "// note\n{}", kBound, 64, "error:json_malformed"},
    {"nan_literal", "[NaN]", kBound, 64, "error:json_malformed"},
    {"invalid_utf8", "[\"\xff\xfe\"]", kBound, 64, "error:json_malformed"},
    {"single_quotes", "['a']", kBound, 64, "error:json_malformed"},
    {"exactly_the_size_bound", R"("abcd")", 6, 64, R"("abcd")"},
    {"one_byte_over_the_size_bound", R"("abcde")", 6, 64, "error:json_too_large"},
    {"exactly_the_depth_bound", nested(8), kBound, 8, nested(8)},
    {"one_level_over_the_depth_bound", nested(9), kBound, 8, "error:json_too_deep"},
    {"objects_count_as_levels", R"({"a":{"b":{"c":[]}}})", kBound, 3, "error:json_too_deep"},
    {"brackets_in_strings_do_not_count", R"(["[[[[{{{{", "\"[[[["])", kBound, 1,
     R"(["[[[[{{{{","\"[[[["])"},
};

class JsonParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParseTest, ParsesWithinBounds) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(parseToText(c), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWrite, RefusesWhatJsonCannotCarry) {
    // The infinity sits inside an array, inside an object, inside another array, so the writer
    // passes only if it notices bad numbers at every level and not just at the top.
    Value deep = Value::array();
    deep.push_back(
        Value::object({{"k", Value::array({1, std::numeric_limits<double>::infinity()})}}));
    // The byte 0xC3 opens a two-byte sequence, but 0x28 is an ordinary "(" and cannot continue it.
    // The last row puts a bad byte in a member's value, under a valid key.
    const Value cases[] = {
        Value(std::nan("")),
        deep,
        Value(std::string("\xc3\x28")),  // invalid UTF-8
        Value::object({{"ok", std::string("x\xff")}}),
    };
    for (const auto& value : cases) {
        try {
            writeCompact(value);
            ADD_FAILURE() << "wrote a value JSON cannot carry";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.code(), kUnrepresentable);
        }
    }
}

// An empty string is still text and gives a pair of quotes; only a missing optional gives null.
TEST(JsonWrite, TextOrNull) {
    EXPECT_EQ(writeCompact(textOrNull(std::string("x"))), R"("x")");
    EXPECT_EQ(writeCompact(textOrNull(std::string())), R"("")");
    EXPECT_EQ(writeCompact(textOrNull(std::nullopt)), "null");
}

// The keys are added out of alphabetical order on purpose for this check: a container that sorts
// them would write "alpha" before "zeta".
TEST(JsonWrite, BuiltValuesKeepInsertionOrderAndDecimalPoints) {
    Value value = Value::object();
    value["zeta"] = 443.0;
    value["alpha"] = 443;
    // Negative zero has to keep its sign, and the smallest int64 has to stay an integer next to
    // decimals in the same array.
    value["mid"] = Value::array({0.5, -0.0, 1e300, std::numeric_limits<std::int64_t>::min()});
    value["text"] = "line\n\"quoted\" \u00e9";
    EXPECT_EQ(
        writeCompact(value),
        R"({"zeta":443.0,"alpha":443,"mid":[0.5,-0.0,1e+300,-9223372036854775808],"text":"line\n\"quoted\" é"})");
    // What is written reads back as the same kinds.
    const Value back = parse(writeCompact(value), kBound);
    EXPECT_TRUE(back["zeta"].is_number_float());
    EXPECT_TRUE(back["alpha"].is_number_integer());
    // Writing, parsing and writing again must give identical text, which covers key order, escapes
    // and number forms at once.
    EXPECT_EQ(writeCompact(back), writeCompact(value));
}

}  // namespace
