// The host's proxy-mode session against the real core and the real proxy-lease helper: the
// lease taken and given back around a run, the races of a stop while the lease is being taken
// and of a connect while connected, a helper that dies (cleanup owed, the quit request, the
// retry), the fail-open call, outside changes to the system proxy, and the authorisation.
// Holds the fixed loopback listener ports 2080 and 2081.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "host/vpn/proxy_session.h"
#include "platform/async/coded_error.h"
#include "support/scratch_dir.h"
#include "vpn_host_test_support.h"

static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zorv::host {
namespace {

using channels::Value;
using testing::HelperInstallation;
using testing::pumpUntil;

bool stopped(const Value& status) {
    const std::string state = status.value("state", "");
    return (state == "disconnected" || state == "error") && status.value("nativeStopped", false);
}

class ProxySessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sentrel::test::runningAsRoot()) GTEST_SKIP() << "the helper runs as root only";
        ASSERT_TRUE(testing::listenersFree()) << "something else listens on 2080 or 2081";
        ASSERT_FALSE(testing::ruleFilesDir().isEmpty()) << "ZORV_RULE_FILES_DIR is not set";
        ASSERT_TRUE(helper_.start());
        baseline_ = helper_.settingsBytes();
        session_ = makeSession(helper_.hostOptions());
    }

    std::unique_ptr<ProxySession> makeSession(VpnHostOptions options) {
        auto session = std::make_unique<ProxySession>(std::move(options));
        session->setStatusListener(
            [this](const Value& status) { log_.statuses.push_back(status); });
        session->setWakeListener([this](const std::string& source) { wakes_.push_back(source); });
        session->setQuitListener([this] { ++quits_; });
        return session;
    }

    static ProxySession::ConnectRequest request() {
        ProxySession::ConnectRequest request;
        request.configJson = testing::directProxyDocument();
        request.serverName = "Direct";
        request.assetDir = testing::ruleFilesDir().toStdString();
        request.cause = "manual_connect";
        return request;
    }

    // Connects and waits until the run is connected; its coreInstanceId.
    std::string connectAndWait() {
        const Value receipt = session_->connect(request());
        const std::string id = receipt.value("coreInstanceId", "");
        EXPECT_TRUE(pumpUntil([&] {
            const Value status = session_->status();
            return status.value("coreInstanceId", "") == id &&
                   (status["state"] == "connected" || stopped(status));
        }));
        EXPECT_EQ(session_->status()["state"], "connected") << session_->status().dump();
        return id;
    }

    Value waitUntilStopped() {
        EXPECT_TRUE(pumpUntil([&] { return stopped(session_->status()); }))
            << session_->status().dump();
        return session_->status();
    }

    // The user's settings are back byte for byte, the helper holds no lease and no core runs.
    void expectNothingLeft(qint64 corePid) {
        EXPECT_EQ(helper_.settingsBytes(), baseline_);
        const auto status = helper_.helperStatus();
        EXPECT_EQ(status.value("state", ""), "idle") << status.dump();
        EXPECT_FALSE(helper_.journalExists());
        EXPECT_TRUE(testing::processGone(corePid));
        EXPECT_TRUE(testing::listenersFree());
    }

    HelperInstallation helper_;
    std::string baseline_;
    std::unique_ptr<ProxySession> session_;
    testing::StatusLog log_;
    std::vector<std::string> wakes_;
    int quits_ = 0;
};

TEST_F(ProxySessionTest, ARunTakesTheLeaseOnlyOnceTheListenersServeAndGivesEverythingBack) {
    const std::string id = connectAndWait();
    EXPECT_TRUE(sentrel::isCanonicalUuidText(id));
    EXPECT_TRUE(helper_.pointsAtListeners());
    EXPECT_EQ(helper_.helperStatus().value("sessionId", ""), id);
    const qint64 pid = session_->corePid();
    ASSERT_GT(pid, 0);

    session_->disconnect({});
    const Value last = waitUntilStopped();
    EXPECT_EQ(last["state"], "disconnected");
    EXPECT_EQ(last["coreInstanceId"], id);
    EXPECT_EQ(last["activeMode"], "proxy");
    EXPECT_EQ(last["requiresExplicitRetry"], false);
    EXPECT_EQ(log_.phases(), (std::vector<std::string>{"starting_core", "acquiring_lease",
                                                       "running", "stopping", "stopped"}));
    // Every status before the end says the native side has not stopped.
    for (std::size_t i = 0; i + 1 < log_.statuses.size(); ++i) {
        EXPECT_EQ(log_.statuses[i]["nativeStopped"], false) << log_.statuses[i].dump();
    }
    expectNothingLeft(pid);
}

TEST_F(ProxySessionTest, AStopWhileTheLeaseIsBeingTakenWaitsForItAndGivesItBack) {
    // The system takes a while to use new settings, so the helper's apply lasts that long.
    helper_.world().network().setLiveLag(1.5);
    session_->connect(request());
    ASSERT_TRUE(
        pumpUntil([&] { return session_->status().value("phase", "") == "acquiring_lease"; }));
    const qint64 pid = session_->corePid();
    session_->disconnect({});
    const Value last = waitUntilStopped();
    EXPECT_EQ(last["state"], "disconnected") << last.dump();
    EXPECT_EQ(last["requiresExplicitRetry"], false);
    EXPECT_EQ(log_.find("connected"), nullptr);
    // The stand-in's queue of lagging publications is the test's own; fold it before comparing.
    helper_.world().network().releaseLive();
    expectNothingLeft(pid);
}

TEST_F(ProxySessionTest, AConnectWhileConnectedReplacesTheRunWithoutAStopInBetween) {
    const std::string first = connectAndWait();
    const qint64 firstPid = session_->corePid();
    const std::size_t before = log_.statuses.size();

    const std::string second = connectAndWait();
    EXPECT_NE(second, first);
    EXPECT_TRUE(testing::processGone(firstPid));
    EXPECT_TRUE(helper_.pointsAtListeners());
    EXPECT_EQ(helper_.helperStatus().value("sessionId", ""), second);
    // The app only ever sees the new run, which never looks stopped on its way up.
    for (std::size_t i = before; i < log_.statuses.size(); ++i) {
        EXPECT_EQ(log_.statuses[i]["coreInstanceId"], second);
        EXPECT_FALSE(stopped(log_.statuses[i])) << log_.statuses[i].dump();
    }
    const qint64 secondPid = session_->corePid();
    session_->disconnect({});
    waitUntilStopped();
    expectNothingLeft(secondPid);
}

TEST_F(ProxySessionTest, AHelperThatDiesLeavesACleanupToQuitOnOrToRetry) {
    const std::string id = connectAndWait();
    const qint64 pid = session_->corePid();
    helper_.crash();

    // The core stops at once; the settings cannot be confirmed back.
    ASSERT_TRUE(pumpUntil([&] { return session_->status()["state"] == "error"; }));
    Value owed = session_->status();
    EXPECT_EQ(owed["reasonCode"], "mac_proxy_helper_unavailable");
    EXPECT_EQ(owed["requiresExplicitRetry"], true);
    EXPECT_EQ(owed["nativeStopped"], false);
    EXPECT_EQ(owed["coreInstanceId"], id);
    EXPECT_GE(owed.value("cleanupFailures", 0), 1);
    EXPECT_TRUE(pumpUntil([&] { return testing::processGone(pid) && testing::listenersFree(); }));
    EXPECT_FALSE(session_->quitCanProceed());

    // A quit now asks the app first; the answer must name the request.
    session_->requestQuit();
    ASSERT_TRUE(pumpUntil([&] { return session_->status().contains("proxyQuitRequestId"); }));
    const std::string quitId = session_->status()["proxyQuitRequestId"];
    EXPECT_FALSE(session_->cancelPendingQuit("another"));
    EXPECT_TRUE(session_->cancelPendingQuit(quitId));
    EXPECT_FALSE(session_->status().contains("proxyQuitRequestId"));
    EXPECT_EQ(quits_, 0);
    session_->requestQuit();
    ASSERT_TRUE(pumpUntil([&] { return session_->status().contains("proxyQuitRequestId"); }));
    const std::string secondQuitId = session_->status()["proxyQuitRequestId"];
    EXPECT_NE(secondQuitId, quitId);
    EXPECT_FALSE(session_->quitWithPendingCleanup(quitId));
    EXPECT_TRUE(session_->quitWithPendingCleanup(secondQuitId));
    EXPECT_EQ(quits_, 1);
    // The power button's quit, without a request, is taken while the cleanup is owed.
    EXPECT_TRUE(session_->quitWithPendingCleanup(std::nullopt));
    EXPECT_EQ(quits_, 2);

    // The helper comes back and gives the settings back on its own; the retry confirms it.
    ASSERT_TRUE(helper_.start());
    std::optional<Value> reply;
    session_->failOpen(id, "mac_proxy_cleanup_retry", [&](Value status) { reply = status; });
    ASSERT_TRUE(pumpUntil([&] { return reply.has_value(); }));
    EXPECT_EQ((*reply)["state"], "disconnected") << reply->dump();
    EXPECT_EQ((*reply)["nativeStopped"], true);
    EXPECT_EQ((*reply)["requiresExplicitRetry"], true);
    EXPECT_EQ((*reply)["coreInstanceId"], id);
    EXPECT_TRUE(session_->quitCanProceed());
    expectNothingLeft(pid);
}

TEST_F(ProxySessionTest, ASessionThatGoesWhileConnectedTakesTheRunsDocumentWithIt) {
    // The host's quit (and a signal, which ends its event loop the same way) ends the session
    // by destroying it: the document, with the node's credentials, must not outlive it.
    struct Case {
        const char* name;
        bool workDirSet;  // ZORV_VPN_WORK_DIR, else a directory under the temporary one
    };
    const QByteArray savedTemp = qgetenv("TMPDIR");
    for (const Case& c : {Case{"work directory", true}, Case{"temporary directory", false}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        VpnHostOptions options = helper_.hostOptions();
        if (c.workDirSet) {
            options.workDir = scratch.path();
        } else {
            qputenv("TMPDIR", QFile::encodeName(scratch.path()));
        }
        session_.reset();
        session_ = makeSession(options);
        const std::string id = connectAndWait();
        const qint64 pid = session_->corePid();
        // The one document of the run, wherever the run keeps it.
        QStringList documents;
        QDirIterator walk(scratch.path(), {"config.json"}, QDir::Files,
                          QDirIterator::Subdirectories);
        while (walk.hasNext()) documents << walk.next();
        ASSERT_EQ(documents.size(), 1) << documents.join(' ').toStdString();
        EXPECT_EQ(QFileInfo(documents[0]).dir().dirName().toStdString(), id);

        session_.reset();
        qputenv("TMPDIR", savedTemp);
        EXPECT_EQ(
            QDir(scratch.path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden),
            QStringList());
        // The helper gives the settings back once its owner's connection is gone.
        ASSERT_TRUE(pumpUntil([&] { return helper_.helperStatus().value("state", "") == "idle"; }));
        expectNothingLeft(pid);
    }
    if (savedTemp.isNull()) qunsetenv("TMPDIR");
}

TEST_F(ProxySessionTest, FailOpenStopsTheCurrentSessionAndAnswersTheStatusAfterIt) {
    const std::string id = connectAndWait();
    const qint64 pid = session_->corePid();
    std::vector<Value> replies;
    const auto keep = [&](Value status) { replies.push_back(std::move(status)); };

    session_->failOpen("00000000-0000-4000-8000-000000000000", "mac_proxy_health_failed", keep);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["state"], "connected");
    EXPECT_EQ(replies[0]["coreInstanceId"], id);

    session_->failOpen(id, "mac_proxy_health_failed", keep);
    ASSERT_TRUE(pumpUntil([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[1]["state"], "disconnected") << replies[1].dump();
    EXPECT_EQ(replies[1]["nativeStopped"], true);
    EXPECT_EQ(replies[1]["requiresExplicitRetry"], true);
    EXPECT_EQ(replies[1]["stopReasonCode"], "mac_proxy_health_failed");
    EXPECT_EQ(replies[1]["coreInstanceId"], id);
    expectNothingLeft(pid);
}

TEST_F(ProxySessionTest, OutsideChangesToTheSystemProxyWakeTheAppWhileConnected) {
    connectAndWait();
    EXPECT_TRUE(wakes_.empty());
    helper_.world().network().editProxies(
        "VPN-0003", [](nlohmann::ordered_json& proxies) { proxies["FTPEnable"] = 0; });
    ASSERT_TRUE(pumpUntil([&] { return !wakes_.empty(); }));
    EXPECT_EQ(wakes_.front(), "settings_observer");
    session_->disconnect({});
    waitUntilStopped();
}

TEST_F(ProxySessionTest, PrepareIsGrantedOnlyWhenTheHelperAdmitsTheHost) {
    const auto prepare = [&](ProxySession& session) {
        std::optional<bool> granted;
        session.prepare([&](bool answer) { granted = answer; });
        EXPECT_TRUE(pumpUntil([&] { return granted.has_value(); }));
        return granted.value_or(true);
    };
    EXPECT_TRUE(prepare(*session_));

    struct Case {
        const char* name;
        std::function<void(VpnHostOptions&)> change;
    };
    const std::vector<Case> refused = {
        {"refused by the host setting", [](VpnHostOptions& o) { o.refuseAuthorization = true; }},
        {"no helper configured", [](VpnHostOptions& o) { o.helperSocket.reset(); }},
        {"nobody at the socket",
         [](VpnHostOptions& o) { o.helperSocket = "/run/zorv-no-such-helper.sock"; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        VpnHostOptions options = helper_.hostOptions();
        c.change(options);
        auto session = makeSession(options);
        EXPECT_FALSE(prepare(*session));
    }
    // A helper whose requirement does not name this program refuses its connection.
    sentrel::test::writeFile(
        helper_.world().requirementFile(),
        R"({"identifier":"com.velmarshnetworks.pellaroApp","team":"MWQ3R8XJN5",)"
        R"("executables":[{"path":"/usr/bin/true","sha256":"00"}]})",
        0644);
    auto session = makeSession(helper_.hostOptions());
    EXPECT_FALSE(prepare(*session));
    // With no helper, nothing can connect either.
    VpnHostOptions without = helper_.hostOptions();
    without.helperSocket.reset();
    auto unhelped = makeSession(without);
    try {
        unhelped->connect(request());
        ADD_FAILURE() << "connected without a helper";
    } catch (const CodedError& refused) {
        EXPECT_EQ(refused.code(), "mac_proxy_helper_unavailable");
    }
    EXPECT_TRUE(testing::listenersFree());
}

}  // namespace
}  // namespace zorv::host
