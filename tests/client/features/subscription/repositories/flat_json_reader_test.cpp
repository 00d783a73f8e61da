// The fast reader of flat vmess documents must agree with the full JSON parser on every
// document it accepts, and hand everything else to it.

#include "client/features/subscription/repositories/subscription_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/json/json_parse.h"

namespace zorv::subscription::share_link {
namespace {

// One document and whether the fast reader takes it. Refused doesn't mean invalid: "[1,2]" as a
// member value is correct JSON, merely not flat.
struct Case {
    const char* document;
    bool accepted;
};

// Every member the reader gives matches the parser's reading of the same document.
void expectSameAsParser(const std::string& text, const std::vector<FlatJsonMember>& members) {
    const json::Value parsed = json::parse(text, text.size() + 1);
    ASSERT_TRUE(parsed.is_object()) << text;
    // Equal counts, together with each key being found below, rule out both lost and invented
    // members.
    ASSERT_EQ(members.size(), parsed.size()) << text;
    for (const auto& member : members) {
        const std::string key(member.key);
        ASSERT_TRUE(parsed.contains(key)) << text;
        const json::Value& value = parsed[key];
        switch (member.kind) {
            case FlatJsonMember::Kind::string:
                ASSERT_TRUE(value.is_string()) << text;
                EXPECT_EQ(value.get<std::string>(), std::string(member.text)) << text;
                break;
            case FlatJsonMember::Kind::integer:
                ASSERT_TRUE(value.is_number_integer()) << text;
                // Compares the digits as written, so an accepted integer must already be in its
                // shortest form: -2 has to read back as "-2".
                EXPECT_EQ(std::to_string(value.get<std::int64_t>()), std::string(member.text))
                    << text;
                break;
            case FlatJsonMember::Kind::boolean:
                ASSERT_TRUE(value.is_boolean()) << text;
                // Any text other than "true" counts as false here.
                EXPECT_EQ(value.get<bool>(), member.text == "true") << text;
                break;
            case FlatJsonMember::Kind::null:
                EXPECT_TRUE(value.is_null()) << text;
                break;
        }
    }
}

TEST(FlatJsonReader, AcceptsOnlyFlatDocumentsAndAgreesWithTheParser) {
    // The integer rows mark the limit by length: 18 digits are accepted and 19 are handed over,
    // although 1234567890123456789 would still fit into 64 bits. The refused rows mix valid JSON,
    // such as 443.0 or an escaped quote, with broken JSON, such as 0443 or a trailing comma; the
    // reader needs no distinction, since the full parser decides about both.
    const Case cases[] = {
        {R"({"v":"2","ps":"VM 1","add":"vm.example","port":443,"id":"u","tls":""})", true},
        {" \t\r\n{ \"a\" : 1 , \"b\" : -2 ,\"c\":true,\"d\":false,\"e\":null } \n", true},
        {R"({})", true},
        {R"({"ps":"名前 ☃"})", true},
        {R"({"port":123456789012345678})", true},
        // Handed to the full parser: escapes, nesting, numbers it does not read, duplicates.
        {R"({"ps":"a\"b"})", false},
        {R"({"p\u0073":"x"})", false},
        {R"({"a":{"b":1}})", false},
        {R"({"a":[1,2]})", false},
        {R"({"port":443.0})", false},
        {R"({"port":1e3})", false},
        {R"({"port":1234567890123456789})", false},
        {R"({"port":0443})", false},
        {R"({"a":1,"a":2})", false},
        {R"({"a":1,})", false},
        {R"({"a":1} {"b":2})", false},
        {R"({"a":tru})", false},
        {R"([1])", false},
        {R"("text")", false},
        {R"({"a":1)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const std::string text = c.document;
        const auto members = readFlatJsonObject(text);
        EXPECT_EQ(members.has_value(), c.accepted) << text;
        // Runs also for a document that was accepted against the table, so the output then shows
        // whether the values were wrong too.
        if (members) expectSameAsParser(text, *members);
    }
}

}  // namespace
}  // namespace zorv::subscription::share_link
