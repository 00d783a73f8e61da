/*
 * Supplies fixed inputs as inline constants and functions, so several test sources can include it
 * without duplicate definitions. A TestAuth first resolves to whatever `initial` holds, and
 * publish() then replaces that state.
 */
#pragma once

// What the LAN-sharing tests share: a running proxy-mode document, the interfaces the scripted
// native host offers, and an account holder whose value the test sets.

#include <string>
#include <utility>

#include "client/features/auth/providers/auth_notifier.h"
#include "platform/json/json_error.h"

namespace zorv::lan::test_world {

// The adjacent raw literals join into one JSON text, so the commas between the parts must stay
// inside the literals.
inline const std::string kRunningDocument =
    R"({"log":{"loglevel":"none"},"inbounds":[)"
    R"({"listen":"127.0.0.1","port":2080,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"},"tag":"socks-in"},)"
    R"({"listen":"127.0.0.1","port":2081,"protocol":"http","tag":"http-in"}],)"
    R"("outbounds":[{"protocol":"shadowsocks","tag":"proxy","settings":{"servers":[{"address":"198.51.100.9","port":8388,"method":"chacha20-ietf-poly1305","password":"ss-pass"}]}},)"
    R"({"protocol":"freedom","tag":"direct","settings":{}},{"protocol":"blackhole","tag":"block"}],)"
    R"("routing":{"domainStrategy":"AsIs","rules":[]}})";

inline json::Value wifiInterface() {
    return json::Value{{"id", "en0"},          {"name", "Wi-Fi"},    {"address", "192.168.1.20"},
                       {"prefixLength", 24}, {"networkId", "lan1"}, {"hostAddresses", {"192.168.1.20"}}};
}

// Differs from wifiInterface() in id, address, prefix length and network id, so a test can tell
// which of the two was used.
inline json::Value wiredInterface() {
    return json::Value{{"id", "en1"},          {"name", "Ethernet"}, {"address", "10.0.0.5"},
                       {"prefixLength", 16}, {"networkId", "lan2"}, {"hostAddresses", {"10.0.0.5"}}};
}

// `sid` is read as Latin-1, and the expiry lies far enough ahead that the account does not count
// as expired.
inline auth::UserModel makeUser(const char* sid) {
    auth::UserModel::Fields f;
    f.sid = QString::fromLatin1(sid);
    f.email = QStringLiteral("user@example.test");
    f.expireDate = auth::AccountDateTime{std::chrono::sys_days{std::chrono::year{2099} / 1 / 1}};
    return auth::UserModel(f);
}

// The signed-in account as the test sets it.
class TestAuth final : public auth::AuthNotifier {
public:
    // build() copies this when it runs, so assign it before the provider is first read and use
    // publish() afterwards.
    Account initial;
    void publish(Account account) { setState(providers::AsyncValue<Account>::data(std::move(account))); }

protected:
    QCoro::Task<Account> build(providers::Ref) override { co_return initial; }
};

}  // namespace zorv::lan::test_world
