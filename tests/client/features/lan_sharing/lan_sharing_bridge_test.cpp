/*
 * Checks that LAN interface records and listener status replies from the native host are parsed,
 * normalised or rejected correctly, and that outgoing calls have their exact JSON form. Bridge
 * tests first script a reply on the fake host, then run the bridge's coroutine to its end, and
 * compare the result or the exception, in places also the last frame sent. Other tests need no
 * host: they feed maps to the parsers directly, or fixed bytes to the password and session id
 * encoders so that the text is predictable. A reply has to be scripted before the call that
 * consumes it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/lan_sharing/allow_lan_notifier.h"
#include "client/features/lan_sharing/lan_sharing_bridge.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/channels/platform_exception.h"
#include "platform/json/json_write.h"
#include "tests/support/fake_native_host.h"

namespace zorv::lan {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

// A record that parses as valid; tests spoil or replace single fields of it, so a rejection can be
// traced to the changed field.
Value homeInterface() {
    return Value{{"id", "en0"},          {"name", "Wi-Fi"},         {"address", "192.168.1.20"},
                 {"prefixLength", 24}, {"networkId", "lan1"}, {"hostAddresses", {"192.168.1.20"}}};
}

// Takes the map by value, so the caller's record stays intact and calls can be nested to change
// several fields. An existing key is overwritten, a new one is added.
Value with(Value map, const std::string& key, Value value) {
    map[key] = std::move(value);
    return map;
}

class LanSharingBridgeTest : public ::testing::Test {
protected:
    // LAN calls travel over the VPN bridge's channel, so replies are registered there. Scripting
    // the same method again replaces its reply, which the case loops rely on.
    void answer(const std::string& method, Reply reply) {
        host.on(vpn::kVpnBridgeChannel, method, std::move(reply));
    }
    // Drives the coroutine to completion with a 10 s limit; an exception thrown inside the task
    // comes out here, where the failure tests catch it.
    template <typename T>
    T run(QCoro::Task<T> task) {
        return async::runTask(std::move(task), 10s);
    }
    // Needs at least one call made beforehand, since back() on an empty list is undefined.
    std::string lastFrame() const { return host.calls().back().frame; }

    // Declaration order matters: the host is built from the clock and the bridge from the host.
    async::ManualClock clock;
    FakeNativeHost host{clock};
    MethodChannelLanSharingBridge bridge{host};
};

// The key is id|networkId|address/prefixLength. The session map is compared as text, so its field
// order counts too; its "id" is the session id passed in, the interface's own id moves to
// "interfaceId", and the port is added although the record has none.
TEST(LanInterfaceTest, KeyAndSessionMapKeepTheirOrder) {
    const LanInterface lan = LanInterface::fromMap(
        with(homeInterface(), "networkId", "lan1"));
    EXPECT_EQ(lan.key(), "en0|lan1|192.168.1.20/24");
    EXPECT_EQ(json::writeCompact(lan.toSessionMap("abc")),
              R"({"id":"abc","interfaceId":"en0","address":"192.168.1.20","prefixLength":24,"networkId":"lan1","port":12080})");
}

// A host that reports an interface address in IPv4-mapped IPv6 form means the IPv4 address: the
// record, its key and session map, and the status all carry the dotted form, so the listener the
// host binds on it shows as listening.
TEST(LanInterfaceTest, AnIpv4MappedAddressIsReadAsItsIpv4AddressEverywhere) {
    const LanInterface plain = LanInterface::fromMap(homeInterface());
    // The same address in three spellings: in the hexadecimal one C0A8 is 192.168 and 114, that is
    // 0114, is 1.20.
    for (const char* mapped :
         {"::ffff:192.168.1.20", "::FFFF:C0A8:114", "0:0:0:0:0:ffff:192.168.1.20"}) {
        SCOPED_TRACE(mapped);
        const LanInterface lan = LanInterface::fromMap(with(homeInterface(), "address", mapped));
        EXPECT_EQ(lan.address(), "192.168.1.20");
        EXPECT_EQ(lan.key(), plain.key());
        EXPECT_EQ(lan, plain);
        EXPECT_EQ(lan.toSessionMap("abc"), plain.toSessionMap("abc"));

        for (const char* reported : {"192.168.1.20", mapped}) {
            SCOPED_TRACE(reported);
            const LanNativeStatus native = LanNativeStatus::fromMap(Value{{"supported", true},
                                                                          {"state", "listening"},
                                                                          {"sessionId", "abc"},
                                                                          {"address", reported},
                                                                          {"port", 12080}});
            EXPECT_EQ(native.address, std::optional<std::string>("192.168.1.20"));
            // Session and status agree on id "abc" and, once both addresses are in dotted form, on
            // the address; a mapped text left on either side would make them differ.
            AllowLanState state;
            state.session = LanSession{"abc", QStringLiteral("account-1"), lan, std::nullopt};
            state.native = native;
            EXPECT_TRUE(state.listening());
        }
    }
    // Other address texts in a status stay as the native side wrote them.
    for (const char* other : {"fd00::20", "not an address", "::192.168.1.20"}) {
        EXPECT_EQ(LanNativeStatus::fromMap(Value{{"address", other}}).address,
                  std::optional<std::string>(other));
    }
}

TEST(LanInterfaceTest, EmptyIdentityIsAFormatErrorBeforeTheConfigurationCheck) {
    for (const char* key : {"id", "name", "networkId"}) {
        // An empty name with a public address still reports the identity first.
        Value map = with(with(homeInterface(), key, ""), "address", "8.8.8.8");
        try {
            LanInterface::fromMap(map);
            ADD_FAILURE() << key;
        } catch (const LanSharingFormatError& e) {
            EXPECT_EQ(e.code(), kInvalidLanInterface) << key;
        }
    }
}

TEST(LanSecretTest, PasswordAndSessionIdForms) {
    std::array<std::uint8_t, kLanPasswordLength> pw{0, 1, 7, 8, 31, 32, 255, 224};
    EXPECT_EQ(lanPasswordFrom(pw), "ABHJ9A9A");
    std::array<std::uint8_t, kLanSecretBytes> bytes{};
    bytes.fill(0xFF);
    EXPECT_EQ(lanSecretFrom(bytes), std::string(32, '_'));
    // Three 0xFB bytes split into the six-bit values 62, 63, 47 and 59, which are "-", "_", "v"
    // and "7" in URL-safe base64. This pins both special characters, and 32 characters leave no
    // room for padding.
    bytes.fill(0xFB);
    EXPECT_EQ(lanSecretFrom(bytes), std::string("-_v7").append("-_v7").append("-_v7").append("-_v7")
                                        .append("-_v7").append("-_v7").append("-_v7").append("-_v7"));
    const std::string secret = generateLanSecret();
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const std::string password = generateLanPassword();
    EXPECT_EQ(password.size(), 8u);
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos);
}

TEST_F(LanSharingBridgeTest, StatusParse) {
    struct Case {
        const char* name;
        Value reply;
        std::string expected;  // supported/revoked/state/firewall/sessionId/capability/port
    };
    // Folds a status into one string so that a mismatch shows the fields together; an absent
    // optional prints as "-".
    auto show = [](const LanNativeStatus& s) {
        return std::string(s.supported ? "1" : "0") + "/" + (s.revoked ? "1" : "0") + "/" +
               s.state + "/" + s.firewall + "/" + s.sessionId.value_or("-") + "/" +
               s.capabilityReason.value_or("-") + "/" +
               (s.port ? std::to_string(*s.port) : std::string("-"));
    };
    // Parsing is lenient here: an unknown or missing state becomes "error", a null firewall falls
    // back to "notApplicable", and the text "true" does not count as true. A null reply is
    // different from an empty map: it gives state "off" with the reason "unavailable".
    const std::vector<Case> cases = {
        {"full",
         Value{{"supported", true}, {"revoked", true}, {"state", "listening"},
               {"firewall", "allowed"}, {"sessionId", "S1"}, {"port", 12080}},
         "1/1/listening/allowed/S1/-/12080"},
        {"text_true_is_not_supported", Value{{"supported", "true"}, {"state", "off"}},
         "0/0/off/notApplicable/-/-/-"},
        {"unknown_state_is_error", Value{{"supported", true}, {"state", "paused"}},
         "1/0/error/notApplicable/-/-/-"},
        {"missing_state_is_error", Value::object(), "0/0/error/notApplicable/-/-/-"},
        {"null_firewall", Value{{"state", "off"}, {"firewall", nullptr}},
         "0/0/off/notApplicable/-/-/-"},
        {"null_reply_constant", nullptr, "0/0/off/notApplicable/-/unavailable/-"},
    };
    for (const auto& c : cases) {
        answer("getLanStatus", Reply::value(c.reply));
        EXPECT_EQ(show(run(bridge.getStatus())), c.expected) << c.name;
    }
    EXPECT_EQ(lastFrame(), R"({"method":"getLanStatus"})");

    // A host without the method is reported as a status with its own reason, not as an exception.
    answer("getLanStatus", Reply::notImplemented());
    EXPECT_EQ(show(run(bridge.getStatus())), "0/0/off/notApplicable/-/unsupportedPlatform/-");
}

// Unlike an unknown state word, a wrongly typed reason or port is not replaced by a default but
// thrown, and a host error keeps its own code.
TEST_F(LanSharingBridgeTest, StatusFailuresReachTheCaller) {
    struct Case {
        const char* name;
        Reply reply;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"number_in_a_text_field", Reply::value(Value{{"state", "off"}, {"reason", 5}}),
         "json_wrong_type"},
        {"text_port", Reply::value(Value{{"port", "12080"}}), "json_wrong_type"},
        {"platform_error", Reply::error("lanHostUnavailable"), "lanHostUnavailable"},
    };
    for (const auto& c : cases) {
        answer("getLanStatus", c.reply);
        try {
            run(bridge.getStatus());
            ADD_FAILURE() << c.name;
        } catch (const CodedError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
        }
    }
}

TEST_F(LanSharingBridgeTest, InterfaceListKeepsEveryValidEntry) {
    // Only the first and last entries survive. Those between have, in turn, an empty name, a
    // public address, an IPv6 address, no host addresses, a number among them, a text prefix
    // length, and no map at all; each is dropped without failing the list. The last is kept
    // although its hostAddresses do not contain 10.0.0.5.
    Value list = Value::array();
    list.push_back(homeInterface());
    list.push_back(with(homeInterface(), "name", ""));
    list.push_back(with(homeInterface(), "address", "8.8.8.8"));
    list.push_back(with(homeInterface(), "address", "fd00::20"));
    list.push_back(with(homeInterface(), "hostAddresses", Value::array()));
    list.push_back(with(homeInterface(), "hostAddresses", {"192.168.1.20", 4}));
    list.push_back(with(homeInterface(), "prefixLength", "24"));
    list.push_back("en1");
    list.push_back(with(with(homeInterface(), "id", "en1"), "address", "10.0.0.5"));
    answer("getLanInterfaces", Reply::value(list));
    const auto interfaces = run(bridge.getInterfaces());
    std::vector<std::string> keys;
    for (const auto& i : interfaces) keys.push_back(i.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"en0|lan1|192.168.1.20/24", "en1|lan1|10.0.0.5/24"}));

    // A null reply means no interfaces, while a host error must reach the caller and not look like
    // an empty list.
    answer("getLanInterfaces", Reply::value(nullptr));
    EXPECT_TRUE(run(bridge.getInterfaces()).empty());

    answer("getLanInterfaces", Reply::error("busy"));
    EXPECT_THROW(run(bridge.getInterfaces()), channels::PlatformException);
}

TEST_F(LanSharingBridgeTest, ActiveHostNeedsATextConfigAndAToken) {
    struct Case {
        const char* name;
        Value reply;
        bool found;
    };
    // An unusable reply yields no host instead of an exception, even when the config has the wrong
    // type.
    const std::vector<Case> cases = {
        {"both", Value{{"configJson", "{}"}, {"hostToken", "T"}}, true},
        {"empty_token", Value{{"configJson", "{}"}, {"hostToken", ""}}, false},
        {"config_not_text", Value{{"configJson", 1}, {"hostToken", "T"}}, false},
        {"null", nullptr, false},
    };
    for (const auto& c : cases) {
        answer("getActiveLanHost", Reply::value(c.reply));
        EXPECT_EQ(run(bridge.getActiveHost(QStringLiteral("u1"))).has_value(), c.found) << c.name;
    }
    EXPECT_EQ(lastFrame(), R"({"method":"getActiveLanHost","args":{"accountScope":"u1"}})");
}

TEST_F(LanSharingBridgeTest, StartAndRevokeSendTheirExactArguments) {
    answer("startLanSharing", Reply::value(Value{{"ignored", true}}));
    answer("revokeLanSession", Reply::value(nullptr));
    const LanInterface lan = LanInterface::fromMap(homeInterface());
    // The first three fields are plain texts set by position, so swapping them would still
    // compile; the distinct values LAN, RUN and tok reveal a mix-up in the frame. The reply's
    // content is ignored.
    run(bridge.start({"LAN", "RUN", "tok", lan.toSessionMap("abc")}));
    EXPECT_EQ(lastFrame(),
              R"({"method":"startLanSharing","args":{"session":{"id":"abc","interfaceId":"en0","address":"192.168.1.20","prefixLength":24,"networkId":"lan1","port":12080},"configJson":"LAN","configWithoutLanJson":"RUN","hostToken":"tok"}})");
    run(bridge.revokeSession("abc"));
    EXPECT_EQ(lastFrame(), R"({"method":"revokeLanSession","args":{"id":"abc"}})");

    // A failed revoke must throw, or the caller would take the session for ended.
    answer("revokeLanSession", Reply::error("stopFailed"));
    EXPECT_THROW(run(bridge.revokeSession("abc")), channels::PlatformException);
}

}  // namespace
}  // namespace zorv::lan
