/*
 * Tests providers whose value lives in a holder object, and providers whose value arrives later
 * from a coroutine. The holder tests change state through the holder or through a provider its
 * factory watches, then compare what container listeners heard with the identity and lifetime of
 * the holder. The asynchronous tests route every build through Gates, so a test ends builds in
 * whatever order it needs. Typed suites run the same contract over several holder types and over
 * both asynchronous provider kinds. Two holders declare Q_OBJECT here, which is why the moc output
 * is included at the end.
 */
#include <gtest/gtest.h>

#include "tests/support/coded_error_capture.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"

namespace zorv::providers {
namespace {

using namespace std::chrono_literals;
using Change = std::pair<std::optional<int>, int>;

constexpr auto kTaskLimit = 5s;

using zorv::testing::codeOf;

// ---- holders ------------------------------------------------------------------------------

// A holder built on the generic base.
class Counter : public StateNotifier<int> {
public:
    explicit Counter(int start = 0) : StateNotifier<int>(start) {}
    void increment() { setState(state() + 1); }
};

// A Qt holder that knows nothing of the container: a state() and a stateChanged signal.
class QtCounter : public QObject {
    Q_OBJECT
public:
    explicit QtCounter(int start = 0) : value_(start) {}
    int state() const { return value_; }
    void increment() {
        ++value_;
        emit stateChanged();
        ++emitted_;  // touches the object after the signal returned
    }
    int emitted() const { return emitted_; }

signals:
    void stateChanged();

private:
    int value_;
    int emitted_ = 0;
};

// The shape the client's state holders take: a QObject for the screens, a StateNotifier for
// the container, the Qt signal sent from the change hook.
class QtStateCounter : public QObject, public StateNotifier<int> {
    Q_OBJECT
public:
    explicit QtStateCounter(int start = 0) : StateNotifier<int>(start) {}
    void increment() { setState(state() + 1); }

signals:
    void stateChanged();

protected:
    void stateDidChange(const std::optional<int>&, const int&) override { emit stateChanged(); }
};

// ---- one contract, three holder types --------------------------------------------------------

template <typename H>
class HolderTest : public ::testing::Test {};

using HolderTypes = ::testing::Types<Counter, QtCounter, QtStateCounter>;
TYPED_TEST_SUITE(HolderTest, HolderTypes);

// Runs one scenario for each holder type: a listener, a dependent provider and direct access must
// all see the same object. The factory therefore runs once, although the holder is asked for
// several times.
TYPED_TEST(HolderTest, IsSharedWatchedAndListenedWithPreviousAndNext) {
    using H = TypeParam;
    int made = 0;
    StateNotifierProvider<H> counter{"counter", [&](Ref&) {
                                         ++made;
                                         return std::make_shared<H>();
                                     }};
    Provider<std::string> label{
        "label", [&](Ref& ref) { return "n=" + std::to_string(ref.watch(counter)); }};
    // Stands outside the inner scope so that expiry can be checked after both the container and
    // the local shared pointer are gone.
    std::weak_ptr<H> weak;
    int emitted = 0;
    {
        ProviderContainer container;
        std::vector<Change> heard;
        auto subscription = container.listen(
            counter, [&](const auto& p, const int& n) { heard.emplace_back(p, n); },
            {.fireImmediately = true});
        auto holder = container.notifier(counter);
        weak = holder;
        // Counter has no stateChanged signal, so this branch must be discarded at compile time; a
        // plain if would not compile for it.
        if constexpr (std::is_base_of_v<QObject, H>) {
            QObject::connect(holder.get(), &H::stateChanged, [&] { ++emitted; });
        }
        EXPECT_EQ(container.read(label), "n=0");
        holder->increment();
        holder->increment();
        EXPECT_EQ(container.notifier(counter), holder);
        EXPECT_EQ(made, 1);
        // The entry without a previous value comes from fireImmediately; the other two come from
        // the increments.
        EXPECT_EQ(heard, (std::vector<Change>{{std::nullopt, 0}, {0, 1}, {1, 2}}));
        EXPECT_EQ(container.read(label), "n=2") << "a watcher follows the holder's state";
        if constexpr (std::is_base_of_v<QObject, H>) {
            EXPECT_EQ(emitted, 2);
        }
    }
    EXPECT_TRUE(weak.expired()) << "the container let the holder go";
}

// The factory watches start, so a new start value yields a new Counter rather than a changed one.
// Container listeners stay attached to the provider and carry over to the new holder.
TEST(StateNotifierProvider, RebuildReplacesTheHolderAndDisposesTheOldOne) {
    StateProvider<int> start{"start", [](Ref&) { return 0; }};
    StateNotifierProvider<Counter> counter{
        "counter", [&](Ref& ref) { return std::make_shared<Counter>(ref.watch(start)); }};
    ProviderContainer container;
    std::vector<Change> heard;
    auto subscription =
        container.listen(counter, [&](const auto& p, const int& n) { heard.emplace_back(p, n); });
    auto old = container.notifier(counter);
    // The provider is listened to, so the rebuild happens inside this call and is heard as 0 to
    // 10.
    container.notifier(start)->setState(10);
    auto current = container.notifier(counter);
    EXPECT_NE(current, old);
    EXPECT_TRUE(old->isDisposed());
    old->increment();  // a disposed holder neither changes nor reaches anyone
    EXPECT_EQ(old->state(), 0);
    current->increment();
    // The old holder's increment leaves no entry: 10 to 11 comes from the current holder alone.
    EXPECT_EQ(heard, (std::vector<Change>{{0, 10}, {10, 11}}));
}

// The nested path is increment, container listener, new generation, rebuild, release of the old
// holder, and then the return into the old holder's setState. That last step must still find a
// live object.
TEST(StateNotifierProvider, HolderReleasedFromInsideItsOwnSetStateOutlivesTheCall) {
    StateProvider<int> generation{"generation", [](Ref&) { return 0; }};
    StateNotifierProvider<Counter> counter{
        "counter", [&](Ref& ref) { return std::make_shared<Counter>(ref.watch(generation)); }};
    ProviderContainer container;
    auto subscription = container.listen(counter, [&](const auto&, const int& n) {
        // The guard ends the chain: the rebuild delivers 100, which does not trigger another
        // generation.
        if (n == 1) container.notifier(generation)->setState(100);
    });
    std::vector<int> ownHeard;
    std::weak_ptr<Counter> weak = container.notifier(counter);
    // Added after the container began to listen, so the container hears the change first and has
    // already replaced the holder when this listener's turn would come.
    auto own = weak.lock()->addListener([&](const auto&, const int& n) { ownHeard.push_back(n); });
    // A raw pointer keeps the test from owning the holder. The shared pointer made by lock() dies
    // at the end of this statement.
    Counter* raw = weak.lock().get();
    raw->increment();  // only the container holds it, and lets it go inside this call
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(ownHeard.empty())
        << "a holder disposed before its own listeners ran tells them nothing";
    EXPECT_EQ(container.read(counter), 100);
}

// Like the previous test, but QtCounter writes to its own member after the emit returns, so the
// release must not destroy it during the signal.
TEST(StateNotifierProvider, QtHolderReleasedFromItsOwnSignalOutlivesTheEmit) {
    StateProvider<int> generation{"generation", [](Ref&) { return 0; }};
    StateNotifierProvider<QtCounter> counter{
        "counter", [&](Ref& ref) { return std::make_shared<QtCounter>(ref.watch(generation)); }};
    ProviderContainer container;
    // Any change of the holder's state makes the provider start over with a new holder, while
    // the old holder is still inside its emit.
    auto subscription = container.listen(counter, [&](const auto&, const int& n) {
        if (n == 1) container.notifier(generation)->setState(100);
    });
    std::weak_ptr<QtCounter> weak = container.notifier(counter);
    QtCounter* raw = weak.lock().get();
    raw->increment();  // only the container holds it, and lets it go inside the emit
    EXPECT_EQ(container.read(counter), 100);
    // Delivers deferred deletions by hand, as no event loop is running here. Expiry is checked
    // after this step because the old QObject may live until then.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(weak.expired()) << "released once the event loop ran";
}

// ---- Notifier: one holder per container, built in place -------------------------------------

inline const StateProvider<int> factorProvider{"factor", [](Ref&) { return 1; }};

class Scaled : public Notifier<int> {
public:
    // Both counters belong to the holder, not to a build, so they add up over rebuilds as long as
    // the same object is used.
    int builds = 0;
    int disposals = 0;
    void bump() { setState(state() + 1); }
    int factorNow() const { return ref().read(factorProvider); }

protected:
    int build(Ref& ref) override {
        ++builds;
        // Registered anew by each build. The hook of the first build runs when the second one
        // replaces it, which is how disposals reaches 1 while builds reaches 2.
        ref.onDispose([this] { ++disposals; });
        return ref.watch(factorProvider) * 10;
    }
};

inline const NotifierProvider<Scaled> scaledProvider{"scaled"};

// With factor 1 the state starts at 10 and bump makes it 11. Factor 2 then runs build again, which
// gives 20 and discards the bump.
TEST(NotifierProvider, HolderSurvivesRebuildsAndBuildRunsAgain) {
    ProviderContainer container;
    std::vector<Change> heard;
    auto subscription = container.listen(
        scaledProvider, [&](const auto& p, const int& n) { heard.emplace_back(p, n); });
    auto holder = container.notifier(scaledProvider);
    holder->bump();
    container.notifier(factorProvider)->setState(2);
    EXPECT_EQ(container.notifier(scaledProvider), holder) << "the same object is built again";
    EXPECT_EQ(holder->builds, 2);
    EXPECT_EQ(holder->disposals, 1) << "the first build's hook ran when it was replaced";
    EXPECT_EQ(holder->factorNow(), 2) << "methods use the current build's Ref";
    EXPECT_EQ(heard, (std::vector<Change>{{10, 11}, {11, 20}}));
}

// ---- asynchronous providers ------------------------------------------------------------------

// Hands out one completer per build so the test decides when, and how, each build ends.
struct Gates {
    // Indexed by the order in which builds asked: pending[0] ends the first build and pending[1]
    // the second. Entries stay after completion, so the indexes do not shift.
    std::vector<async::Completer<int>> pending;
    async::Future<int> next() {
        pending.emplace_back();
        return pending.back().future();
    }
};

// The default throws, so a test that forgets to override the gates gets a named error instead of a
// build that waits forever.
inline const Provider<std::shared_ptr<Gates>> gatesProvider{
    "gates", [](Ref&) -> std::shared_ptr<Gates> { throw CodedError("gates_not_set"); }};
inline const StateProvider<int> offsetProvider{"offset", [](Ref&) { return 0; }};

// Does the same work as fetch below, but in a holder that can also publish values between builds.
class Loader : public AsyncNotifier<int> {
public:
    int builds = 0;
    void publish(int value) { setState(AsyncValue<int>::data(value)); }

protected:
    // The Ref comes by value because a coroutine may outlive the call that started it; the frame
    // then owns its copy.
    QCoro::Task<int> build(Ref ref) override {
        ++builds;
        // Watched before the first suspension, so a change of the offset can replace this build
        // while it still waits at its gate. The offset is also fixed here: a build started at 100
        // whose gate gives 2 returns 102.
        const int offset = ref.watch(offsetProvider);
        auto gates = ref.read(gatesProvider);
        const int value = co_await gates->next();
        co_return value + offset;
    }
};

QCoro::Task<int> fetch(Ref ref) {
    const int offset = ref.watch(offsetProvider);
    auto gates = ref.read(gatesProvider);
    const int value = co_await gates->next();
    co_return value + offset;
}

// The two kind structs give both provider types the same member name, so the typed tests can be
// written once against kind.provider.
struct FutureKind {
    FutureProvider<int> provider{"fetch", [](Ref ref) { return fetch(std::move(ref)); }};
};
struct AsyncNotifierKind {
    AsyncNotifierProvider<Loader> provider{"fetch"};
};

// Turns a value into short text so that event lists compare and print easily. Loading is tested
// first; in the last branch value() throws the stored error, and codeOf extracts its code.
std::string describe(const AsyncValue<int>& v) {
    if (v.isLoading()) return "loading";
    if (v.hasValue()) return "data:" + std::to_string(v.value());
    return "error:" + codeOf([&] { v.value(); });
}

template <typename Kind>
class AsyncProviderTest : public ::testing::Test {
protected:
    Kind kind;
    // Must be declared before container, whose initializer passes gates to the override; members
    // are initialized in the order of their declaration.
    std::shared_ptr<Gates> gates = std::make_shared<Gates>();
    std::unique_ptr<ProviderContainer> container = std::make_unique<ProviderContainer>(
        std::vector<Override>{gatesProvider.overrideWithValue(gates)});
    std::vector<std::string> events;
    Subscription subscription;

    void listen() {
        subscription = container->listen(
            kind.provider,
            [this](const auto&, const AsyncValue<int>& next) { events.push_back(describe(next)); });
    }
    void TearDown() override {
        // The container goes first, so completing the remaining gates cannot add events or start
        // new builds. The loop does not skip gates that a test has completed, so it relies on a
        // second complete being accepted.
        container.reset();
        // Let every build still waiting end, so no coroutine frame is left behind.
        for (auto& gate : gates->pending) gate.complete(0);
    }
};

using AsyncKinds = ::testing::Types<FutureKind, AsyncNotifierKind>;
TYPED_TEST_SUITE(AsyncProviderTest, AsyncKinds);

// Two builds overlap and end in the wrong order. The later build must win, and the late result of
// the earlier one, which would have been 1, must not overwrite 102.
TYPED_TEST(AsyncProviderTest, SettlesAndDropsTheResultOfAReplacedBuild) {
    auto& c = *this->container;
    const auto& p = this->kind.provider;
    EXPECT_TRUE(c.read(p).isLoading());
    this->listen();
    auto waiter = c.future(p);  // started before the rebuild: follows it
    // The listener makes the second build start inside this call, so its gate exists on the next
    // line.
    c.notifier(offsetProvider)->setState(100);
    ASSERT_EQ(this->gates->pending.size(), 2u) << "the watched change started a second build";

    this->gates->pending[1].complete(2);
    EXPECT_EQ(async::runTask(std::move(waiter), kTaskLimit), 102);
    this->gates->pending[0].complete(1);  // the replaced build ends last
    EXPECT_EQ(describe(c.read(p)), "data:102");
    // The second build began while the first was still loading. Going from loading to loading is
    // not a change, so just the final value is heard.
    EXPECT_EQ(this->events, (std::vector<std::string>{"data:102"}));
    EXPECT_EQ(async::runTask(c.future(p), kTaskLimit), 102) << "a settled provider answers at once";
}

// The same failure shows in two ways: the future rethrows it, while a read returns an AsyncValue
// that holds it.
TYPED_TEST(AsyncProviderTest, FailureBecomesAnErrorValueAndTheFutureRethrows) {
    auto& c = *this->container;
    const auto& p = this->kind.provider;
    this->listen();
    auto waiter = c.future(p);
    this->gates->pending[0].completeError(CodedError("fetch_failed"));
    EXPECT_EQ(codeOf([&] { async::runTask(std::move(waiter), kTaskLimit); }), "fetch_failed");
    EXPECT_EQ(describe(c.read(p)), "error:fetch_failed")
        << "reading an asynchronous failure does not throw";

    c.invalidate(p);
    // Invalidating a listened provider starts the next build at once, so "loading" is already in
    // the list before the second gate opens.
    EXPECT_EQ(this->events, (std::vector<std::string>{"error:fetch_failed", "loading"}));
    this->gates->pending[1].complete(5);
    EXPECT_EQ(describe(c.read(p)), "data:5");
}

TYPED_TEST(AsyncProviderTest, PendingFutureFailsWhenTheContainerGoesAway) {
    // Asking for the future starts the build without any listener. Its gate is left closed, so the
    // container's end is the only thing that can settle the waiter.
    auto waiter = this->container->future(this->kind.provider);
    this->container.reset();
    EXPECT_EQ(codeOf([&] { async::runTask(std::move(waiter), kTaskLimit); }), "provider_disposed");
}

// The source comes as a pointer, which is copied into the coroutine frame; the provider itself
// belongs to the fixture and outlives the task.
template <typename P>
QCoro::Task<int> doubleOf(Ref ref, const P* source) {
    co_return 2 * co_await ref.watchFuture(*source);
}

// A dependent that awaits another provider's future depends on which build it follows, not on that
// build's progress from loading to data. Gate values 4 and 6 therefore give 8 and 12 with exactly
// two builds.
TYPED_TEST(AsyncProviderTest, WatchFutureRebuildsOnANewBuildNotWhenItSettles) {
    auto& c = *this->container;
    const auto& p = this->kind.provider;
    int builds = 0;
    FutureProvider<int> doubled{"doubled", [&](Ref ref) {
                                    ++builds;
                                    return doubleOf(std::move(ref), &p);
                                }};
    auto first = c.future(doubled);
    this->gates->pending[0].complete(4);
    EXPECT_EQ(async::runTask(std::move(first), kTaskLimit), 8);
    EXPECT_EQ(builds, 1) << "settling is not a new build";

    c.invalidate(p);
    // Nobody listens to doubled, so it is this request that brings it up to date; its second build
    // then waits for the source's second gate.
    auto second = c.future(doubled);
    EXPECT_EQ(builds, 2);
    this->gates->pending[1].complete(6);
    EXPECT_EQ(async::runTask(std::move(second), kTaskLimit), 12);
}

// The events follow the steps: gate 1 with offset 0 gives data:1, publish gives data:7, the new
// offset gives loading, and gate 1 with offset 10 gives data:11. Both builds run on the same
// Loader, so builds reads 2.
TEST(AsyncNotifierProvider, HolderSurvivesRebuildsAndMethodsPublish) {
    auto gates = std::make_shared<Gates>();
    AsyncNotifierProvider<Loader> loader{"loader"};
    {
        ProviderContainer container({gatesProvider.overrideWithValue(gates)});
        std::vector<std::string> events;
        auto subscription = container.listen(loader, [&](const auto&, const AsyncValue<int>& next) {
            events.push_back(describe(next));
        });
        auto holder = container.notifier(loader);
        gates->pending[0].complete(1);
        holder->publish(7);
        container.notifier(offsetProvider)->setState(10);
        EXPECT_EQ(container.notifier(loader), holder);
        EXPECT_EQ(holder->builds, 2);
        gates->pending[1].complete(1);
        EXPECT_EQ(events, (std::vector<std::string>{"data:1", "data:7", "loading", "data:11"}));
    }
    for (auto& gate : gates->pending) gate.complete(0);
}

}  // namespace
}  // namespace zorv::providers

#include "notifier_provider_test.moc"
