#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/features/servers/ping_map.h"

namespace zorv::servers {
namespace {

using Reference = std::map<std::string, std::optional<std::int64_t>>;

Reference contentsOf(const PingMap& map) {
    Reference out;
    std::string previous;
    bool first = true;
    for (const auto& [key, value] : map) {
        // Iteration is in key order, each key once.
        EXPECT_TRUE(first || previous < key) << previous << " then " << key;
        first = false;
        previous = key;
        out.emplace(key, value);
    }
    EXPECT_EQ(out.size(), map.size());
    return out;
}

std::string keyOf(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":443"; }

TEST(PingMap, BehavesAsAnOrderedMapThroughRandomChangesAndCopies) {
    // A random walk of inserts, updates, merges and copies against std::map; sizes pass the
    // block bounds many times.
    std::mt19937 random(7);
    PingMap map;
    Reference reference;
    std::vector<std::pair<PingMap, Reference>> copies;
    for (int step = 0; step < 4000; ++step) {
        const int choice = static_cast<int>(random() % 10);
        const std::string key = keyOf(static_cast<int>(random() % 700));
        if (choice < 6) {
            const auto value = static_cast<std::int64_t>(random() % 500);
            map[key] = value;
            reference[key] = value;
        } else if (choice < 7) {
            std::vector<std::string> keys;
            for (int i = 0; i < 40; ++i) keys.push_back(keyOf(static_cast<int>(random() % 900)));
            map.addMissing(keys);
            for (const auto& k : keys) reference.try_emplace(k);
        } else if (choice < 8) {
            copies.emplace_back(map, reference);
        } else {
            EXPECT_EQ(map.contains(key), reference.count(key) == 1);
            if (reference.count(key)) {
                EXPECT_EQ(map.at(key), reference.at(key));
            }
        }
    }
    EXPECT_EQ(contentsOf(map), reference);
    // A copy kept what it held when it was taken, however the original changed since.
    for (const auto& [copy, expected] : copies) EXPECT_EQ(contentsOf(copy), expected);
}

TEST(PingMap, EqualityLookupAndMerges) {
    const PingMap built{{"b:1", 2}, {"a:1", std::nullopt}, {"b:1", 9}};
    EXPECT_EQ(contentsOf(built), (Reference{{"a:1", std::nullopt}, {"b:1", 2}}));
    EXPECT_THROW((void)built.at("c:1"), std::out_of_range);
    EXPECT_EQ(built.find("c:1"), built.end());
    EXPECT_EQ(built.count("a:1"), 1u);

    // Equal contents are equal whatever their history and block bounds.
    PingMap grown;
    for (int i = 999; i >= 0; --i) grown[keyOf(i)] = i;
    PingMap merged;
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i) keys.push_back(keyOf(i));
    merged.addMissing(keys);
    EXPECT_NE(merged, grown);
    for (int i = 0; i < 1000; ++i) merged[keyOf(i)] = i;
    EXPECT_EQ(merged, grown);
    PingMap changed = merged;
    EXPECT_EQ(changed, merged);
    changed[keyOf(500)] = 7;
    EXPECT_NE(changed, merged);
    EXPECT_EQ(merged.at(keyOf(500)), 500);
    changed[keyOf(500)] = 500;
    EXPECT_EQ(changed, merged);

    // A merge keeps the values already there and adds only missing keys, without a value.
    merged.addMissing({keyOf(3), "z:1", "z:1"});
    EXPECT_EQ(merged.size(), 1001u);
    EXPECT_EQ(merged.at(keyOf(3)), 3);
    EXPECT_EQ(merged.at("z:1"), std::nullopt);
}

}  // namespace
}  // namespace zorv::servers
