#include "client/features/shortcuts/zorv_shortcut_preferences.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/shared/storage/preferences_provider.h"
#include "platform/async/coded_error.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "platform/storage/app_paths.h"
#include "tests/support/coded_error_capture.h"
#include "tests/support/storage_memory_preferences.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;

constexpr auto kTaskLimit = 10s;
const QString kGeneration = QStringLiteral("0f8e2c4a-1b3d-4e5f-9a6b-7c8d9e0f1a2b");

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

QString repeated(const char* unit, int count) {
    return text(unit).repeated(count);
}

// The code of the failure of `task`, or "ok".
template <typename T>
std::string codeOf(QCoro::Task<T> task) {
    return testing::codeOfTask(std::move(task), kTaskLimit);
}

ZorvShortcutPendingCleanup pending(const QString& sid, const char* reason = "account_changed") {
    return {sid, sid, kGeneration, text(reason),
            QString::fromLatin1(reason) == QLatin1String("delete_account")};
}

ZorvShortcutSharedSlotIntent intent(const char* nodeKey, const char* name = "Node") {
    const QString key = text(nodeKey);
    return {key, text(name), key.endsWith(QLatin1String("#v6"))};
}

class ShortcutPreferencesTest : public ::testing::Test {
protected:
    template <typename T>
    T run(QCoro::Task<T> task) {
        return async::runTask(std::move(task), kTaskLimit);
    }
    std::optional<QString> stored(const QString& key) { return store->getString(key); }
    void put(const QString& key, const QString& value) { store->setString(key, value); }

    std::shared_ptr<testing::MemoryPreferences> store =
        std::make_shared<testing::MemoryPreferences>();
    std::shared_ptr<ZorvShortcutPreferences> prefs =
        std::make_shared<ZorvShortcutPreferences>([s = store] { return s; });
};

// --- validity rules -------------------------------------------------------------------------

enum class Rule { accountSid, nodeKey, displayName, uuid };

struct RuleCase {
    const char* name;
    Rule rule;
    QString value;
    bool valid;
};

class ShortcutValidityRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ShortcutValidityRules, Decide) {
    const auto& c = GetParam();
    switch (c.rule) {
        case Rule::accountSid:
            EXPECT_EQ(isValidShortcutAccountSid(c.value), c.valid);
            break;
        case Rule::nodeKey:
            EXPECT_EQ(isValidShortcutNodeKey(c.value), c.valid);
            break;
        case Rule::displayName:
            EXPECT_EQ(isValidShortcutDisplayName(c.value), c.valid);
            break;
        case Rule::uuid:
            EXPECT_EQ(isLowercaseUuidV4(c.value), c.valid);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortcutValidityRules,
    ::testing::Values(
        RuleCase{"sid_plain", Rule::accountSid, text("A"), true},
        RuleCase{"sid_empty", Rule::accountSid, QString(), false},
        RuleCase{"sid_signed_out_marker", Rule::accountSid, text("__signed_out__"), false},
        RuleCase{"sid_orphaned_marker", Rule::accountSid, text("__orphaned_runtime__"), true},
        RuleCase{"sid_with_space", Rule::accountSid, text("a b"), true},
        RuleCase{"sid_4096_bytes", Rule::accountSid, repeated("\xc3\xa9", 2048), true},
        RuleCase{"sid_4097_bytes", Rule::accountSid, repeated("\xc3\xa9", 2048) + "x", false},
        RuleCase{"key_ipv4", Rule::nodeKey, text("1.2.3.4:443"), true},
        RuleCase{"key_ipv6_variant", Rule::nodeKey, text("1.2.3.4:443#v6"), true},
        RuleCase{"key_bare_ipv6", Rule::nodeKey, text("2001:db8::1:443"), true},
        RuleCase{"key_plus_port", Rule::nodeKey, text("h:+443"), true},
        RuleCase{"key_port_1", Rule::nodeKey, text("h:1"), true},
        RuleCase{"key_port_65535", Rule::nodeKey, text("h:65535"), true},
        RuleCase{"key_port_0", Rule::nodeKey, text("h:0"), false},
        RuleCase{"key_port_65536", Rule::nodeKey, text("h:65536"), false},
        RuleCase{"key_leading_zero", Rule::nodeKey, text("h:0443"), false},
        RuleCase{"key_hex_port", Rule::nodeKey, text("h:+0x1bb"), false},
        RuleCase{"key_negative_port", Rule::nodeKey, text("h:-443"), false},
        RuleCase{"key_empty_host", Rule::nodeKey, text(":443"), false},
        RuleCase{"key_empty_port", Rule::nodeKey, text("h:"), false},
        RuleCase{"key_no_colon", Rule::nodeKey, text("h443"), false},
        RuleCase{"key_space", Rule::nodeKey, text("h :443"), false},
        RuleCase{"key_tab", Rule::nodeKey, text("h\t:443"), false},
        RuleCase{"key_no_break_space", Rule::nodeKey, text("h\xc2\xa0:443"), false},
        RuleCase{"key_ideographic_space", Rule::nodeKey, text("h\xe3\x80\x80:443"), false},
        RuleCase{"key_bare_suffix", Rule::nodeKey, text("#v6"), false},
        RuleCase{"key_suffix_twice", Rule::nodeKey, text("h:443#v6#v6"), false},
        RuleCase{"key_empty", Rule::nodeKey, QString(), false},
        RuleCase{"key_2048_bytes", Rule::nodeKey, repeated("\xc3\xa9", 1022) + ":443", true},
        RuleCase{"key_2050_bytes", Rule::nodeKey, repeated("\xc3\xa9", 1023) + ":443", false},
        RuleCase{"name_with_spaces", Rule::displayName, text("Tokyo 2 \xc2\xa0(fast)"), true},
        RuleCase{"name_empty", Rule::displayName, QString(), false},
        RuleCase{"name_newline", Rule::displayName, text("a\nb"), false},
        RuleCase{"name_delete_char", Rule::displayName, text("a\x7f"), false},
        RuleCase{"name_line_separator", Rule::displayName, text("a\xe2\x80\xa8"), false},
        RuleCase{"name_1024_bytes", Rule::displayName, repeated("ab", 512), true},
        RuleCase{"name_1025_bytes", Rule::displayName, repeated("ab", 512) + "c", false},
        RuleCase{"uuid_lower", Rule::uuid, kGeneration, true},
        RuleCase{"uuid_variant_b", Rule::uuid, text("0f8e2c4a-1b3d-4e5f-ba6b-7c8d9e0f1a2b"), true},
        RuleCase{"uuid_upper", Rule::uuid, kGeneration.toUpper(), false},
        RuleCase{"uuid_version_1", Rule::uuid, text("0f8e2c4a-1b3d-1e5f-9a6b-7c8d9e0f1a2b"), false},
        RuleCase{"uuid_variant_c", Rule::uuid, text("0f8e2c4a-1b3d-4e5f-ca6b-7c8d9e0f1a2b"), false},
        RuleCase{"uuid_no_dashes", Rule::uuid, text("0f8e2c4a1b3d4e5f9a6b7c8d9e0f1a2b"), false},
        RuleCase{"uuid_short_group", Rule::uuid, text("0f8e2c4-a1b3d-4e5f-9a6b-7c8d9e0f1a2b"),
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- pending-cleanup records ----------------------------------------------------------------

struct RecordCase {
    const char* name;
    ZorvShortcutPendingCleanup record;
    bool valid;
};

class ShortcutPendingRecordRules : public ShortcutPreferencesTest,
                                   public ::testing::WithParamInterface<RecordCase> {};

// The rule decides alike for the writer and the strict reader: an invalid record is never
// written, and a stored copy of it cannot be read.
TEST_P(ShortcutPendingRecordRules, WriteAndStrictReadAgree) {
    const auto& c = GetParam();
    EXPECT_EQ(isValidShortcutPendingCleanup(c.record), c.valid);
    EXPECT_EQ(run(prefs->writePendingCleanup(c.record)), c.valid);
    const QString key = shortcutPendingCleanupKey(c.record.accountSid);
    if (c.valid) {
        EXPECT_EQ(run(prefs->readPendingCleanup(c.record.accountSid)), c.record);
        return;
    }
    EXPECT_FALSE(stored(key).has_value());
    if (!isValidShortcutAccountSid(c.record.accountSid)) {
        EXPECT_EQ(run(prefs->readPendingCleanup(c.record.accountSid)), std::nullopt);
        return;
    }
    put(key,
        QString::fromUtf8(
            R"({"version":1,"accountSid":"%1","expectedOwnerSid":"%2","expectedGeneration":"%3","reason":"%4","deletePreferences":%5})")
            .arg(c.record.accountSid, c.record.expectedOwnerSid, c.record.expectedGeneration,
                 c.record.reason,
                 c.record.deletePreferences ? QStringLiteral("true") : QStringLiteral("false")));
    EXPECT_EQ(codeOf(prefs->readPendingCleanup(c.record.accountSid)),
              kShortcutPendingCleanupInvalid);
}

ZorvShortcutPendingCleanup with(ZorvShortcutPendingCleanup record,
                                const std::function<void(ZorvShortcutPendingCleanup&)>& change) {
    change(record);
    return record;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortcutPendingRecordRules,
    ::testing::Values(
        RecordCase{"account_changed", pending("A"), true},
        RecordCase{"signed_out_owner",
                   with(pending("A", "signed_out"),
                        [](auto& r) { r.expectedOwnerSid = kShortcutSignedOutOwner; }),
                   true},
        RecordCase{"delete_account", pending("A", "delete_account"), true},
        RecordCase{
            "delete_without_flag",
            with(pending("A", "delete_account"), [](auto& r) { r.deletePreferences = false; }),
            false},
        RecordCase{"flag_without_delete",
                   with(pending("A"), [](auto& r) { r.deletePreferences = true; }), false},
        RecordCase{"not_eligible_own_owner", pending("A", "not_eligible"), true},
        RecordCase{"not_eligible_other_owner",
                   with(pending("A", "not_eligible"),
                        [](auto& r) { r.expectedOwnerSid = QStringLiteral("B"); }),
                   false},
        RecordCase{"unknown_reason", pending("A", "logged_out"), false},
        RecordCase{
            "upper_case_generation",
            with(pending("A"), [](auto& r) { r.expectedGeneration = kGeneration.toUpper(); }),
            false},
        RecordCase{"orphaned_owned_by_signed_out",
                   with(pending("__orphaned_runtime__", "signed_out"),
                        [](auto& r) { r.expectedOwnerSid = kShortcutSignedOutOwner; }),
                   true},
        RecordCase{"orphaned_owned_by_itself", pending("__orphaned_runtime__", "signed_out"),
                   false},
        RecordCase{"signed_out_account",
                   with(pending("__signed_out__"),
                        [](auto& r) { r.expectedOwnerSid = QStringLiteral("A"); }),
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- document texts -------------------------------------------------------------------------

TEST_F(ShortcutPreferencesTest, DocumentsAreCompactWithFixedKeyOrder) {
    const QString sid = text("?\?>");  // bytes 3f 3f 3e: "Pz8-" only in the URL-safe alphabet
    EXPECT_EQ(shortcutNodePreferencesKey(sid), text("zorv_shortcut_node_preferences_v1.Pz8-"));
    EXPECT_EQ(shortcutPendingCleanupKey(text("a")), text("zorv_shortcut_cleanup_pending_v1.YQ=="));

    EXPECT_EQ(run(prefs->readAccount(sid)), ZorvShortcutAccountPreference{});
    EXPECT_EQ(stored(kShortcutSharedSlotsKey), text(R"({"version":2,"slots":{}})"));

    ASSERT_TRUE(run(prefs->setLastNodeKey(sid, text("1.2.3.4:443"))));
    EXPECT_EQ(stored(shortcutNodePreferencesKey(sid)),
              text(R"({"version":1,"slots":{},"lastNodeKey":"1.2.3.4:443"})"));
    EXPECT_EQ(run(prefs->readAccount(sid)).lastNodeKey, text("1.2.3.4:443"));

    ASSERT_TRUE(run(prefs->writePendingCleanup(pending(sid, "delete_account"))));
    EXPECT_EQ(stored(shortcutPendingCleanupKey(sid)),
              text(R"({"version":1,"accountSid":"??>","expectedOwnerSid":"??>",)"
                   R"("expectedGeneration":"0f8e2c4a-1b3d-4e5f-9a6b-7c8d9e0f1a2b",)"
                   R"("reason":"delete_account","deletePreferences":true})"));

    ASSERT_TRUE(run(prefs->assignSharedSlot(intent("h:2#v6", "Two"), 3)));
    ASSERT_TRUE(run(prefs->assignSharedSlot(intent("h:1", "One"), 1)));
    EXPECT_EQ(stored(kShortcutSharedSlotsKey),
              text(R"({"version":2,"slots":{"1":{"nodeKey":"h:1","displayName":"One",)"
                   R"("isIpv6Variant":false},"3":{"nodeKey":"h:2#v6","displayName":"Two",)"
                   R"("isIpv6Variant":true}}})"));
}

// --- shared slot document -------------------------------------------------------------------

struct SharedCase {
    const char* name;
    const char* document;
    std::string code;  // "ok" when the document reads
};

class ShortcutSharedDocument : public ShortcutPreferencesTest,
                               public ::testing::WithParamInterface<SharedCase> {};

// readSharedSlots and readAccount refuse a damaged document alike (although the account's
// own document is sound), and neither writes over it.
TEST_P(ShortcutSharedDocument, StrictRead) {
    const auto& c = GetParam();
    put(kShortcutSharedSlotsKey, text(c.document));
    put(shortcutNodePreferencesKey(text("A")),
        text(R"({"version":1,"slots":{},"lastNodeKey":"h:1"})"));
    EXPECT_EQ(codeOf(prefs->readSharedSlots()), c.code);
    EXPECT_EQ(codeOf(prefs->readAccount(text("A"))), c.code);
    EXPECT_EQ(stored(kShortcutSharedSlotsKey), text(c.document));
}

#define SLOT_ENTRY(n, key, v6) \
    "\"" n "\":{\"nodeKey\":\"" key "\",\"displayName\":\"N\",\"isIpv6Variant\":" v6 "}"

INSTANTIATE_TEST_SUITE_P(
    Table, ShortcutSharedDocument,
    ::testing::Values(
        SharedCase{"empty_slots", R"({"version":2,"slots":{}})", "ok"},
        SharedCase{"slots_1_and_3",
                   "{\"version\":2,\"slots\":{" SLOT_ENTRY("1", "h:1", "false") "," SLOT_ENTRY(
                       "3", "h:3#v6", "true") "}}",
                   "ok"},
        SharedCase{"not_json", R"({"version":2,)", "json_malformed"},
        SharedCase{"extra_key", R"({"version":2,"slots":{},"x":1})", kShortcutSharedSlotsInvalid},
        SharedCase{"real_version", R"({"version":2.0,"slots":{}})", kShortcutSharedSlotsInvalid},
        SharedCase{"text_version", R"({"version":"2","slots":{}})", kShortcutSharedSlotsInvalid},
        SharedCase{"old_version", R"({"version":1,"slots":{}})", kShortcutSharedSlotsInvalid},
        SharedCase{"slots_list", R"({"version":2,"slots":[]})", kShortcutSharedSlotsInvalid},
        SharedCase{"not_an_object", R"([2])", kShortcutSharedSlotsInvalid},
        SharedCase{"slot_key_01",
                   "{\"version\":2,\"slots\":{" SLOT_ENTRY("01", "h:1", "false") "}}",
                   kShortcutSharedSlotsInvalid},
        SharedCase{"slot_key_plus",
                   "{\"version\":2,\"slots\":{" SLOT_ENTRY("+1", "h:1", "false") "}}",
                   kShortcutSharedSlotsInvalid},
        SharedCase{"slot_key_space",
                   "{\"version\":2,\"slots\":{" SLOT_ENTRY(" 1", "h:1", "false") "}}",
                   kShortcutSharedSlotsInvalid},
        SharedCase{"slot_key_4", "{\"version\":2,\"slots\":{" SLOT_ENTRY("4", "h:1", "false") "}}",
                   kShortcutSharedSlotsInvalid},
        SharedCase{"slot_key_0", "{\"version\":2,\"slots\":{" SLOT_ENTRY("0", "h:1", "false") "}}",
                   kShortcutSharedSlotsInvalid},
        SharedCase{"flag_without_suffix",
                   "{\"version\":2,\"slots\":{" SLOT_ENTRY("1", "h:1", "true") "}}",
                   kShortcutSharedSlotsInvalid},
        SharedCase{"suffix_without_flag",
                   "{\"version\":2,\"slots\":{" SLOT_ENTRY("1", "h:1#v6", "false") "}}",
                   kShortcutSharedSlotsInvalid},
        SharedCase{"node_in_two_slots",
                   "{\"version\":2,\"slots\":{" SLOT_ENTRY("1", "h:1", "false") "," SLOT_ENTRY(
                       "2", "h:1", "false") "}}",
                   kShortcutSharedSlotsInvalid},
        SharedCase{"invalid_node_key",
                   "{\"version\":2,\"slots\":{" SLOT_ENTRY("1", "h:0443", "false") "}}",
                   kShortcutSharedSlotsInvalid},
        SharedCase{"flag_as_text",
                   "{\"version\":2,\"slots\":{" SLOT_ENTRY("1", "h:1", "\"false\"") "}}",
                   kShortcutSharedSlotsInvalid},
        SharedCase{
            "entry_extra_key",
            R"({"version":2,"slots":{"1":{"nodeKey":"h:1","displayName":"N","isIpv6Variant":false,"x":0}}})",
            kShortcutSharedSlotsInvalid},
        SharedCase{
            "empty_display_name",
            R"({"version":2,"slots":{"1":{"nodeKey":"h:1","displayName":"","isIpv6Variant":false}}})",
            kShortcutSharedSlotsInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

#undef SLOT_ENTRY

TEST_F(ShortcutPreferencesTest, SharedSlotsReadBackInOrder) {
    put(kShortcutSharedSlotsKey,
        text(
            R"({"version":2,"slots":{"3":{"nodeKey":"h:3","displayName":"C","isIpv6Variant":false},)"
            R"("1":{"nodeKey":"h:1#v6","displayName":"A","isIpv6Variant":true}}})"));
    const auto read = run(prefs->readSharedSlots());
    EXPECT_EQ(read, (ZorvShortcutSharedSlots{{1, intent("h:1#v6", "A")}, {3, intent("h:3", "C")}}));
    // Any update writes the slots back in ascending order.
    ASSERT_TRUE(run(prefs->clearSharedSlot(2)));
    EXPECT_EQ(stored(kShortcutSharedSlotsKey),
              text(R"({"version":2,"slots":{"1":{"nodeKey":"h:1#v6","displayName":"A",)"
                   R"("isIpv6Variant":true},"3":{"nodeKey":"h:3","displayName":"C",)"
                   R"("isIpv6Variant":false}}})"));
}

TEST_F(ShortcutPreferencesTest, SharedSlotsOfAnotherKindAreDamaged) {
    store->setBool(kShortcutSharedSlotsKey, true);
    EXPECT_EQ(codeOf(prefs->readSharedSlots()), kShortcutSharedSlotsInvalid);
    EXPECT_EQ(codeOf(prefs->assignSharedSlot(intent("h:1"), 1)), kShortcutSharedSlotsInvalid);
    EXPECT_EQ(store->getBool(kShortcutSharedSlotsKey), true);
}

TEST_F(ShortcutPreferencesTest, InitialSharedDocumentMustBeConfirmed) {
    struct Case {
        const char* name;
        std::function<void(testing::MemoryPreferences&)> fault;
    };
    const std::vector<Case> cases = {
        {"write_dropped", [](auto& s) { s.setDropWrites(true); }},
        {"write_refused", [](auto& s) { s.setFailWrites(true); }},
        {"reload_fails", [](auto& s) { s.setFailReload(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool viaAccount : {false, true}) {
            auto faulty = std::make_shared<testing::MemoryPreferences>();
            c.fault(*faulty);
            ZorvShortcutPreferences own([faulty] { return faulty; });
            // An invalid sid touches nothing, so nothing can fail.
            EXPECT_EQ(codeOf(own.readAccount(QString())), "ok");
            EXPECT_EQ(
                viaAccount ? codeOf(own.readAccount(text("A"))) : codeOf(own.readSharedSlots()),
                kShortcutSharedSlotsInitializeFailed);
        }
    }
}

// --- slot updates ---------------------------------------------------------------------------

TEST_F(ShortcutPreferencesTest, AssignKeepsOneSlotPerNode) {
    ASSERT_TRUE(run(prefs->assignSharedSlot(intent("h:1", "A"), 1)));
    ASSERT_TRUE(run(prefs->assignSharedSlot(intent("h:2", "B"), 2)));
    ASSERT_TRUE(run(prefs->assignSharedSlot(intent("h:3", "C"), 3)));

    struct Step {
        const char* name;
        ZorvShortcutSharedSlotIntent intent;
        int slot;
        std::optional<int> replacing;
        ZorvShortcutSharedSlots after;
    };
    const std::vector<Step> steps = {
        // replacingSlot equal to the slot removes nothing else.
        {"replacing_itself",
         intent("h:2", "B2"),
         2,
         2,
         {{1, intent("h:1", "A")}, {2, intent("h:2", "B2")}, {3, intent("h:3", "C")}}},
        // A node another slot holds moves: slot 1 is emptied in the same write.
        {"move_held_node",
         intent("h:1", "A"),
         2,
         std::nullopt,
         {{2, intent("h:1", "A")}, {3, intent("h:3", "C")}}},
        // replacingSlot 3 is emptied while slot 1 is set.
        {"replace_other_slot",
         intent("h:9", "Z"),
         1,
         3,
         {{1, intent("h:9", "Z")}, {2, intent("h:1", "A")}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const int writesBefore = store->writeCount();
        EXPECT_TRUE(run(prefs->assignSharedSlot(step.intent, step.slot, step.replacing)));
        EXPECT_EQ(store->writeCount(), writesBefore + 1);
        EXPECT_EQ(run(prefs->readSharedSlots()), step.after);
    }
    EXPECT_TRUE(run(prefs->clearSharedSlot(2)));
    EXPECT_EQ(run(prefs->readSharedSlots()), (ZorvShortcutSharedSlots{{1, intent("h:9", "Z")}}));
}

TEST_F(ShortcutPreferencesTest, ArgumentsRefusedWithoutTouchingTheStore) {
    const ZorvShortcutSharedSlotIntent mismatched{text("h:1"), text("N"), true};
    const std::vector<std::pair<const char*, std::function<QCoro::Task<bool>()>>> calls = {
        {"slot_0", [&] { return prefs->assignSharedSlot(intent("h:1"), 0); }},
        {"slot_4", [&] { return prefs->assignSharedSlot(intent("h:1"), 4); }},
        {"replacing_4", [&] { return prefs->assignSharedSlot(intent("h:1"), 1, 4); }},
        {"ipv6_flag_mismatch", [&] { return prefs->assignSharedSlot(mismatched, 1); }},
        {"clear_slot_0", [&] { return prefs->clearSharedSlot(0); }},
        {"invalid_node_key", [&] { return prefs->setLastNodeKey(text("A"), text("h:0")); }},
        {"invalid_sid", [&] { return prefs->setLastNodeKey(QString(), text("h:1")); }},
        {"invalid_record",
         [&] { return prefs->writePendingCleanup(pending(text("A"), "delete")); }},
        {"remove_invalid_sid", [&] { return prefs->removePendingCleanupWithReadback(QString()); }},
        {"remove_account_signed_out",
         [&] { return prefs->removeAccountWithReadback(text("__signed_out__")); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(run(call()));
    }
    EXPECT_EQ(store->writeCount(), 0);
    EXPECT_EQ(store->reloadCount(), 0);
    EXPECT_TRUE(store->keys().isEmpty());
}

TEST_F(ShortcutPreferencesTest, OnlyTheSharedWriteIsReadBack) {
    store->setDropWrites(true);  // the store claims success but keeps nothing
    EXPECT_FALSE(run(prefs->assignSharedSlot(intent("h:1"), 1)));
    EXPECT_FALSE(run(prefs->clearSharedSlot(1)));
    EXPECT_TRUE(run(prefs->setLastNodeKey(text("A"), text("h:1"))));
    EXPECT_TRUE(run(prefs->writePendingCleanup(pending(text("A")))));

    store->setDropWrites(false);
    store->setFailWrites(true);  // the store reports the failure
    EXPECT_FALSE(run(prefs->assignSharedSlot(intent("h:1"), 1)));
    EXPECT_FALSE(run(prefs->setLastNodeKey(text("A"), text("h:1"))));
    EXPECT_FALSE(run(prefs->writePendingCleanup(pending(text("A")))));
}

// --- node-preference document ---------------------------------------------------------------

struct NodePreferenceCase {
    const char* name;
    const char* document;
    std::optional<QString> lastNodeKey;
};

class ShortcutNodePreference : public ShortcutPreferencesTest,
                               public ::testing::WithParamInterface<NodePreferenceCase> {};

TEST_P(ShortcutNodePreference, LenientRead) {
    const auto& c = GetParam();
    put(shortcutNodePreferencesKey(text("A")), text(c.document));
    EXPECT_EQ(run(prefs->readAccount(text("A"))).lastNodeKey, c.lastNodeKey);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortcutNodePreference,
    ::testing::Values(
        NodePreferenceCase{"sound", R"({"version":1,"slots":{},"lastNodeKey":"h:443#v6"})",
                           text("h:443#v6")},
        NodePreferenceCase{"slots_not_examined",
                           R"({"version":1,"slots":{"9":[]},"lastNodeKey":"h:443"})",
                           text("h:443")},
        NodePreferenceCase{"null_last_node", R"({"version":1,"slots":{},"lastNodeKey":null})",
                           std::nullopt},
        NodePreferenceCase{"fourth_key", R"({"version":1,"slots":{},"lastNodeKey":"h:1","x":0})",
                           std::nullopt},
        NodePreferenceCase{"version_2", R"({"version":2,"slots":{},"lastNodeKey":"h:1"})",
                           std::nullopt},
        NodePreferenceCase{"real_version", R"({"version":1.0,"slots":{},"lastNodeKey":"h:1"})",
                           std::nullopt},
        NodePreferenceCase{"slots_list", R"({"version":1,"slots":[],"lastNodeKey":"h:1"})",
                           std::nullopt},
        NodePreferenceCase{"leading_zero_port",
                           R"({"version":1,"slots":{},"lastNodeKey":"h:0443"})", std::nullopt},
        NodePreferenceCase{"number_last_node", R"({"version":1,"slots":{},"lastNodeKey":443})",
                           std::nullopt},
        NodePreferenceCase{"not_json", "lastNodeKey=h:1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- pending-cleanup journal ----------------------------------------------------------------

TEST_F(ShortcutPreferencesTest, ListingIsSortedByCodeUnits) {
    // U+00E9 sorts after "b"; U+1F600 is a surrogate pair (D83D DE00), which sorts before U+FEFF
    // and U+FF5E. A leading U+FEFF is part of the sid, in the key and in the record.
    const QString bomLed = QString(QChar(0xFEFF)) + text("z");
    const std::vector<QString> sids = {
        text("b"), text("\xef\xbd\x9e"), text("\xf0\x9f\x98\x80"),    bomLed,
        text("B"), text("\xc3\xa9"),     text("__orphaned_runtime__")};
    for (const auto& sid : sids) {
        auto record = pending(sid, "signed_out");
        record.expectedOwnerSid = kShortcutSignedOutOwner;
        ASSERT_TRUE(run(prefs->writePendingCleanup(record)));
    }
    std::vector<QString> listed;
    for (const auto& record : run(prefs->listPendingCleanups()))
        listed.push_back(record.accountSid);
    EXPECT_EQ(listed, (std::vector<QString>{text("B"), text("__orphaned_runtime__"), text("b"),
                                            text("\xc3\xa9"), text("\xf0\x9f\x98\x80"), bomLed,
                                            text("\xef\xbd\x9e")}));
    EXPECT_TRUE(run(ZorvShortcutPreferences([] {
                        return std::make_shared<testing::MemoryPreferences>();
                    }).listPendingCleanups())
                    .empty());
}

struct DamagedEntry {
    const char* name;
    const char* keySuffix;
    const char* value;
};

class ShortcutDamagedJournal : public ShortcutPreferencesTest,
                               public ::testing::WithParamInterface<DamagedEntry> {};

// One damaged entry fails the listing once, and is then moved aside unchanged, so that the
// sound records can be listed (and replayed) again.
TEST_P(ShortcutDamagedJournal, FailsOnceThenSetsTheEntryAside) {
    const auto& c = GetParam();
    const auto sound = pending(text("A"));
    ASSERT_TRUE(run(prefs->writePendingCleanup(sound)));
    const QString damagedKey = QLatin1String(kShortcutPendingCleanupPrefix) + text(c.keySuffix);
    put(damagedKey, text(c.value));

    try {
        run(prefs->listPendingCleanups());
        ADD_FAILURE() << "the listing succeeded";
    } catch (const ZorvShortcutFormatError& error) {
        EXPECT_EQ(error.code(), kShortcutPendingCleanupInvalid);
        EXPECT_NE(error.source(), nullptr);
    }

    EXPECT_FALSE(store->contains(damagedKey));
    const QString aside =
        QLatin1String(kShortcutPendingQuarantinePrefix) +
        QString::fromLatin1(damagedKey.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
    EXPECT_EQ(stored(aside), text(c.value));
    EXPECT_EQ(run(prefs->listPendingCleanups()), std::vector<ZorvShortcutPendingCleanup>{sound});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortcutDamagedJournal,
    ::testing::Values(
        // "??>" in the standard alphabet; the canonical key is "...Pz8-".
        DamagedEntry{
            "standard_alphabet", "Pz8+",
            R"({"version":1,"accountSid":"??>","expectedOwnerSid":"??>","expectedGeneration":"0f8e2c4a-1b3d-4e5f-9a6b-7c8d9e0f1a2b","reason":"account_changed","deletePreferences":false})"},
        DamagedEntry{
            "unpadded", "Yg",
            R"({"version":1,"accountSid":"b","expectedOwnerSid":"b","expectedGeneration":"0f8e2c4a-1b3d-4e5f-9a6b-7c8d9e0f1a2b","reason":"account_changed","deletePreferences":false})"},
        DamagedEntry{"empty_sid", "", "{}"},
        DamagedEntry{"signed_out_sid", "X19zaWduZWRfb3V0X18=", "{}"},
        DamagedEntry{"not_utf8", "_w==", "{}"}, DamagedEntry{"not_base64", "Y*==", "{}"},
        DamagedEntry{
            "other_account_inside", "Yg==",
            R"({"version":1,"accountSid":"c","expectedOwnerSid":"c","expectedGeneration":"0f8e2c4a-1b3d-4e5f-9a6b-7c8d9e0f1a2b","reason":"account_changed","deletePreferences":false})"},
        DamagedEntry{
            "invalid_record", "Yg==",
            R"({"version":1,"accountSid":"b","expectedOwnerSid":"b","expectedGeneration":"0f8e2c4a-1b3d-4e5f-9a6b-7c8d9e0f1a2b","reason":"delete_account","deletePreferences":false})"},
        DamagedEntry{
            "real_version", "Yg==",
            R"({"version":1.0,"accountSid":"b","expectedOwnerSid":"b","expectedGeneration":"0f8e2c4a-1b3d-4e5f-9a6b-7c8d9e0f1a2b","reason":"account_changed","deletePreferences":false})"},
        DamagedEntry{"not_json", "Yg==", "pending"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShortcutPreferencesTest, NonCanonicalKeyIsNotTheAccountsRecord) {
    put(QLatin1String(kShortcutPendingCleanupPrefix) + text("Pz8+"), text("{}"));
    EXPECT_EQ(run(prefs->readPendingCleanup(text("?\?>"))), std::nullopt);
    EXPECT_EQ(codeOf(prefs->listPendingCleanups()), kShortcutPendingCleanupInvalid);
}

TEST_F(ShortcutPreferencesTest, DamagedEntryStaysWhenItCannotBeSetAside) {
    const QString damagedKey = shortcutPendingCleanupKey(text("b"));
    put(damagedKey, text("pending"));
    struct Case {
        const char* name;
        std::function<void(testing::MemoryPreferences&, bool)> fault;
    };
    const std::vector<Case> cases = {
        {"copy_refused", [](auto& s, bool on) { s.setFailWrites(on); }},
        {"copy_dropped", [](auto& s, bool on) { s.setDropWrites(on); }},
        {"reload_fails", [](auto& s, bool on) { s.setFailReload(on); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault(*store, true);
        EXPECT_EQ(codeOf(prefs->listPendingCleanups()), kShortcutPendingCleanupInvalid);
        c.fault(*store, false);
        EXPECT_EQ(stored(damagedKey), text("pending"));
    }
    // Once the store works again, the next listing sets it aside.
    EXPECT_EQ(codeOf(prefs->listPendingCleanups()), kShortcutPendingCleanupInvalid);
    EXPECT_TRUE(run(prefs->listPendingCleanups()).empty());
}

TEST_F(ShortcutPreferencesTest, StrictReadOfOneRecord) {
    const QString key = shortcutPendingCleanupKey(text("A"));
    put(key, text("pending"));
    EXPECT_EQ(codeOf(prefs->readPendingCleanup(text("A"))), "json_malformed");
    store->setBool(key, true);
    EXPECT_EQ(codeOf(prefs->readPendingCleanup(text("A"))), kShortcutPendingCleanupInvalid);
    // The strict read leaves the entry where it is; only the listing sets entries aside.
    EXPECT_TRUE(store->contains(key));
    EXPECT_EQ(run(prefs->readPendingCleanup(text("B"))), std::nullopt);
    EXPECT_EQ(run(prefs->readPendingCleanup(text("__signed_out__"))), std::nullopt);
}

TEST_F(ShortcutPreferencesTest, RemovalsAreConfirmedAfterReload) {
    using Remove = QCoro::Task<bool> (ZorvShortcutPreferences::*)(QString);
    const std::vector<std::pair<Remove, QString>> removals = {
        {&ZorvShortcutPreferences::removePendingCleanupWithReadback,
         shortcutPendingCleanupKey(text("A"))},
        {&ZorvShortcutPreferences::removeAccountWithReadback,
         shortcutNodePreferencesKey(text("A"))},
    };
    for (const auto& [remove, key] : removals) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_TRUE(run(((*prefs).*remove)(text("A"))));  // nothing there: done
        put(key, text("x"));
        store->setDropWrites(true);
        EXPECT_FALSE(run(((*prefs).*remove)(text("A"))));
        store->setDropWrites(false);
        store->setFailReload(true);
        EXPECT_FALSE(run(((*prefs).*remove)(text("A"))));  // gone, but not confirmed
        store->setFailReload(false);
        put(key, text("x"));
        EXPECT_TRUE(run(((*prefs).*remove)(text("A"))));
        EXPECT_FALSE(store->contains(key));
    }
}

// --- the operation chain --------------------------------------------------------------------

TEST_F(ShortcutPreferencesTest, FailingOperationDoesNotBlockTheNext) {
    put(kShortcutSharedSlotsKey, text("damaged"));
    // Queued together: each caller gets its own outcome, in call order.
    auto failing = prefs->readSharedSlots();
    auto write = prefs->setLastNodeKey(text("A"), text("h:1"));
    auto read = prefs->readPendingCleanup(text("A"));
    EXPECT_EQ(codeOf(std::move(failing)), "json_malformed");
    EXPECT_TRUE(run(std::move(write)));
    EXPECT_EQ(run(std::move(read)), std::nullopt);
}

TEST_F(ShortcutPreferencesTest, StoreIsObtainedForEachOperation) {
    int obtained = 0;
    ZorvShortcutPreferences counting([&obtained]() -> std::shared_ptr<storage::Preferences> {
        if (++obtained == 1) throw CodedError("app_dir_unavailable");
        return std::make_shared<testing::MemoryPreferences>();
    });
    EXPECT_EQ(codeOf(counting.readSharedSlots()), "app_dir_unavailable");
    EXPECT_EQ(codeOf(counting.readSharedSlots()), "ok");
    EXPECT_EQ(obtained, 2);
}

// The provider's instance on the app's own INI store: the padded keys, the read-back and the
// setting aside of a damaged entry all hold on the real backing file.
TEST(ZorvShortcutPreferencesProvider, WorksOnTheAppStore) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    qputenv(storage::kAppDataDirEnv, dir.path().toUtf8());
    providers::ProviderContainer container;
    const auto prefs = container.read(zorvShortcutPreferencesProvider);
    EXPECT_EQ(container.read(zorvShortcutPreferencesProvider), prefs);
    const auto run = [](auto task) { return async::runTask(std::move(task), kTaskLimit); };

    const QString sid = text("a");  // key suffix "YQ=="
    EXPECT_EQ(run(prefs->readAccount(sid)), ZorvShortcutAccountPreference{});
    ASSERT_TRUE(run(prefs->setLastNodeKey(sid, text("h:443"))));
    ASSERT_TRUE(run(prefs->assignSharedSlot(intent("h:443"), 1)));
    ASSERT_TRUE(run(prefs->writePendingCleanup(pending(sid))));
    const QString damaged = QLatin1String(kShortcutPendingCleanupPrefix) + text("YQ");
    ASSERT_TRUE(shared::appPreferences()->setString(damaged, text("{}")));

    // What another process opening the same file sees.
    ASSERT_TRUE(shared::appPreferences()->reload());
    EXPECT_EQ(run(prefs->readAccount(sid)).lastNodeKey, text("h:443"));
    EXPECT_EQ(run(prefs->readSharedSlots()), (ZorvShortcutSharedSlots{{1, intent("h:443")}}));
    EXPECT_EQ(codeOf(prefs->listPendingCleanups()), kShortcutPendingCleanupInvalid);
    EXPECT_EQ(run(prefs->listPendingCleanups()),
              std::vector<ZorvShortcutPendingCleanup>{pending(sid)});
    EXPECT_TRUE(run(prefs->removePendingCleanupWithReadback(sid)));
    EXPECT_TRUE(run(prefs->removeAccountWithReadback(sid)));
    EXPECT_TRUE(run(prefs->listPendingCleanups()).empty());
    EXPECT_EQ(run(prefs->readAccount(sid)), ZorvShortcutAccountPreference{});
}

}  // namespace
}  // namespace zorv::vpn
