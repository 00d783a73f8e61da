/*
 * Turns requests from the native side into at most one open alert page. A request arrives either
 * as an "openList" call or as the answer to the question asked after the first frame; both paths
 * consume it over the channel and end in openPage, which signals the QML side. A process-wide
 * table records which listener's handler serves each messenger, so an old listener cannot remove a
 * newer one's handler. Coroutines can outlive the controller and therefore check that it is alive
 * after each wait.
 */
#include "client/features/anti_phishing/anti_phishing_open_listener.h"

#include <map>
#include <utility>

#include "client/core/app_navigator.h"
#include "client/features/anti_phishing/anti_phishing_settings.h"
#include "platform/async/spawn.h"
#include "platform/channels/method_channel.h"
#include "platform/providers/provider_container.h"

namespace zorv::anti_phishing {

namespace {

constexpr const char* kTag = "AntiPhishingOpenListener";

// Which listener's handler serves the channel, per messenger. Everything runs on the main
// thread.
std::map<const channels::BinaryMessenger*, std::uint64_t>& handlerOwners() {
    static std::map<const channels::BinaryMessenger*, std::uint64_t> owners;
    return owners;
}

// Tokens start at 1, which leaves 0 free to mean that a listener has no handler installed.
std::uint64_t nextHandlerToken() {
    static std::uint64_t last = 0;
    return ++last;
}

}  // namespace

QCoro::Task<bool> consumeAntiPhishingOpenRequest(channels::BinaryMessenger& messenger) {
    const channels::MethodChannel channel(kAntiPhishingChannel, messenger);
    try {
        auto call = channel.invoke(kConsumeOpenRequestMethod);
        const channels::Value reply = co_await std::move(call);
        co_return reply.is_boolean() && reply.get<bool>();
    } catch (...) {
        co_return false;
    }
}

AntiPhishingOpenListenerController::AntiPhishingOpenListenerController(QObject* parent)
    : QObject(parent),
      alive_(std::make_shared<bool>(true)),
      messenger_(&channels::defaultMessenger()) {}

// The flag is cleared first because a QPointer becomes null only later, in QObject's own
// destructor; a coroutine that resumes afterwards then leaves the controller alone.
AntiPhishingOpenListenerController::~AntiPhishingOpenListenerController() {
    *alive_ = false;
    syncSubscription_.close();
    removeHandlerIfOwn();
}

void AntiPhishingOpenListenerController::removeHandlerIfOwn() {
    if (handlerToken_ == 0) return;
    auto& owners = handlerOwners();
    const auto found = owners.find(messenger_);
    // If listener A holds token 1 and B then starts with token 2, A's destruction finds 2 here and
    // leaves B's handler in place. The lookup uses the current messenger_, so the messenger must
    // not change after start().
    if (found != owners.end() && found->second == handlerToken_) {
        channels::MethodChannel(kAntiPhishingChannel, *messenger_).setMethodCallHandler({});
        owners.erase(found);
    }
    handlerToken_ = 0;
}

void AntiPhishingOpenListenerController::start() {
    if (started_) return;
    started_ = true;

    // 1. The handler (replacing any earlier one), then the request that came before we were.
    handlerToken_ = nextHandlerToken();
    handlerOwners()[messenger_] = handlerToken_;
    QPointer<AntiPhishingOpenListenerController> self(this);
    std::shared_ptr<bool> alive = alive_;
    channels::BinaryMessenger* messenger = messenger_;
    channels::MethodChannel(kAntiPhishingChannel, *messenger_)
        .setMethodCallHandler([self, alive, messenger](channels::MethodCall call) {
            return handleCall(self, alive, messenger, std::move(call));
        });

    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // The navigator must be reachable when start() runs: without it only the handler is installed,
    // with no start-up check and no synchronisation.
    if (navigator == nullptr) return;
    navigator->afterNextFrame(this, [self, alive, messenger] {
        if (*alive) async::spawn(kTag, openIfRequested(self, alive, messenger));
    });
    // 4. The synchronisation runs again whenever its inputs change, as long as we listen.
    syncSubscription_ = keepAntiPhishingSyncAlive(navigator->container());
}

// Static, with its arguments passed by value, so the coroutine frame owns what it needs across the
// wait instead of relying on a bare this. Methods other than "openList" do nothing and are
// answered with null.
QCoro::Task<channels::Value> AntiPhishingOpenListenerController::handleCall(
    QPointer<AntiPhishingOpenListenerController> self, std::shared_ptr<bool> alive,
    channels::BinaryMessenger* messenger, channels::MethodCall call) {
    if (call.method == kOpenListMethod) {
        // The request is consumed either way; the page opens whatever the answer.
        auto consume = consumeAntiPhishingOpenRequest(*messenger);
        co_await std::move(consume);
        // The controller may have been destroyed during the wait, so both guards are read only
        // now.
        if (*alive && self != nullptr) self->openPage();
    }
    co_return channels::Value(nullptr);
}

QCoro::Task<void> AntiPhishingOpenListenerController::openIfRequested(
    QPointer<AntiPhishingOpenListenerController> self, std::shared_ptr<bool> alive,
    channels::BinaryMessenger* messenger) {
    auto consume = consumeAntiPhishingOpenRequest(*messenger);
    const bool requested = co_await std::move(consume);
    if (requested && *alive && self != nullptr) self->openPage();
}

void AntiPhishingOpenListenerController::openPage() {
    // While a page is open, further requests are consumed but emit nothing, until pageClosed()
    // clears the flag.
    if (!*alive_ || pageOpen_) return;
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (navigator == nullptr || !navigator->navigatorMounted()) return;
    // Set before the signals, so a slot that reads pageOpen or causes another request already sees
    // the page as open.
    pageOpen_ = true;
    emit pageOpenChanged();
    emit openRequested();
}

void AntiPhishingOpenListenerController::pageClosed() {
    if (!pageOpen_) return;
    pageOpen_ = false;
    emit pageOpenChanged();
}

}  // namespace zorv::anti_phishing
