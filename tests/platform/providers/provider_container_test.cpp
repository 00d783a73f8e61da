/*
 * Pins down how the container builds, caches, invalidates and disposes provider values, and how
 * listeners hear of it. A test usually declares providers whose factories count or log their runs,
 * plays reads and state changes against a ProviderContainer, and compares the records. Values and
 * state belong to the container, not to the provider, so one declaration can serve two containers.
 * Records touched by factories and dispose hooks stand before the container, because its
 * destruction still runs hooks. Listening decides much of the timing: a listened provider is
 * rebuilt inside the call that changes its input, an unlistened one on its next use.
 */
#include <gtest/gtest.h>

#include "tests/support/coded_error_capture.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/coded_error.h"
#include "platform/providers/providers.h"

namespace zorv::providers {
namespace {

using Change = std::pair<std::optional<int>, int>;

using zorv::testing::codeOf;

// A service with an identity and a lifetime, the typical thing a provider owns.
struct Service {
    int id;
    int config;
    // A count rather than a flag, so that disposing twice would show as 2.
    int disposed = 0;
};

// One call of the container's error reporter, without the exception pointer.
struct Reported {
    std::string code;
    std::string provider;
};

// One service is reached by four routes: a dependent that reads it, one that watches it, a direct
// read and a listener. All must get the same pointer from a single build.
TEST(ProviderContainer, BuildsLazilyOnceAndSharesOneInstance) {
    int serviceBuilds = 0;
    Provider<std::shared_ptr<Service>> service{
        "service", [&](Ref&) {
            ++serviceBuilds;
            return std::make_shared<Service>(Service{serviceBuilds, 0});
        }};
    Provider<std::shared_ptr<Service>> viaRead{"viaRead",
                                               [&](Ref& ref) { return ref.read(service); }};
    Provider<std::shared_ptr<Service>> viaWatch{"viaWatch",
                                                [&](Ref& ref) { return ref.watch(service); }};

    ProviderContainer container;
    EXPECT_FALSE(container.exists(service));
    EXPECT_EQ(serviceBuilds, 0) << "declaring or asking exists() must not build";

    auto first = container.read(viaRead);
    EXPECT_TRUE(container.exists(service)) << "built as a dependency";
    EXPECT_FALSE(container.exists(viaWatch));
    auto second = container.read(viaWatch);
    auto direct = container.read(service);
    // With fireImmediately the listener is called once with the existing instance, which is why
    // exactly one entry is expected without any change.
    std::vector<std::shared_ptr<Service>> heard;
    auto subscription =
        container.listen(service, [&](const auto&, const auto& next) { heard.push_back(next); },
                         {.fireImmediately = true});

    EXPECT_EQ(serviceBuilds, 1);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, direct);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], first);
    EXPECT_TRUE(container.exists(viaWatch));

    ProviderContainer other;
    EXPECT_NE(other.read(service), first) << "each container has its own instances";
    EXPECT_EQ(serviceBuilds, 2);
}

// One provider, overridden in different ways; the original factory must not run when
// overridden, and an override must behave like a provider of its own (watch, rebuild).
struct OverrideCase {
    const char* name;
    int expectedBefore;  // with base = 3
    int expectedAfter;   // after base is set to 5
    bool originalRuns;
};

class OverrideTest : public ::testing::TestWithParam<OverrideCase> {};

// Base goes from 3 to 5 in each case. The original factory gives 43 and then 45, the replacement
// factory 300 and then 500, and the fixed value stays 7 because it watches nothing.
TEST_P(OverrideTest, ReplacesTheFactoryInThatContainerOnly) {
    const auto& c = GetParam();
    int originalBuilds = 0;
    StateProvider<int> base{"base", [](Ref&) { return 3; }};
    Provider<int> answer{"answer", [&](Ref& ref) {
                             ++originalBuilds;
                             return 40 + ref.watch(base);
                         }};
    std::vector<Override> overrides;
    // The case name is also the switch that picks the override, so renaming a case changes what it
    // tests. "none" leaves the list empty.
    if (std::string(c.name) == "value") overrides.push_back(answer.overrideWithValue(7));
    if (std::string(c.name) == "factory") {
        overrides.push_back(answer.overrideWith([&](Ref& ref) { return ref.watch(base) * 100; }));
    }

    ProviderContainer container(std::move(overrides));
    EXPECT_EQ(container.read(answer), c.expectedBefore);
    container.notifier(base)->setState(5);
    EXPECT_EQ(container.read(answer), c.expectedAfter);
    // Must come before the plain container below, which runs the original factory and raises this
    // count in every case.
    EXPECT_EQ(originalBuilds > 0, c.originalRuns);

    // The change of base to 5 stayed in the first container, so here base starts at 3 again and
    // the answer is 40 + 3.
    ProviderContainer plain;
    EXPECT_EQ(plain.read(answer), 43) << "overrides belong to one container";
}

// The generator uses the case names in the test names, so they must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, OverrideTest,
                         ::testing::Values(OverrideCase{"none", 43, 45, true},
                                           OverrideCase{"value", 7, 7, false},
                                           OverrideCase{"factory", 300, 500, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers the provider types where an override replaces something other than a plain factory's
// value: an initial state, one member of a family, and an asynchronous result.
TEST(ProviderContainer, OverridesOfStateFamilyAndFutureProviders) {
    StateProvider<std::string> locale{"locale", [](Ref&) { return std::string("en"); }};
    ProviderFamily<Provider<int>, int> doubled{"doubled", [](Ref&, const int& n) { return 2 * n; }};
    // The co_return after the throw is never reached, but it makes this lambda a coroutine.
    // Without it the body would be an ordinary function that throws before returning a task.
    FutureProvider<int> policy{"policy", [](Ref) -> QCoro::Task<int> {
                                   throw CodedError("not_reached");
                                   co_return 0;
                               }};

    ProviderContainer container({locale.overrideWithValue("ko"), doubled(3).overrideWithValue(-1),
                                 policy.overrideWithValue(8)});
    EXPECT_EQ(container.read(locale), "ko");
    container.notifier(locale)->setState("ja");
    EXPECT_EQ(container.read(locale), "ja") << "an overridden initial value is still settable";
    EXPECT_EQ(container.read(doubled(3)), -1);
    // Member 4 still uses the family's factory, 2 * 4, although member 3 of the same family is
    // overridden.
    EXPECT_EQ(container.read(doubled(4)), 8) << "only the overridden member changes";
    EXPECT_EQ(&doubled(4), &doubled(4)) << "a family member keeps its identity";
    auto value = container.read(policy);
    ASSERT_TRUE(value.hasValue()) << "a value override is settled from the first read";
    EXPECT_EQ(value.value(), 8);

    EXPECT_EQ(
        codeOf([&] {
            // Overriding the same provider twice is refused by the constructor, so no container
            // comes into being and neither value wins.
            ProviderContainer twice({locale.overrideWithValue("a"), locale.overrideWithValue("b")});
        }),
        "provider_override_duplicate");
}

// Asking about a provider, or invalidating one that was never built, must not run its factory; the
// count stays 0 until the listener arrives.
TEST(ProviderContainer, ExistsTellsWhetherBuiltWithoutBuilding) {
    int builds = 0;
    Provider<int> p{"p", [&](Ref&) { return ++builds; }};
    ProviderContainer container;
    EXPECT_FALSE(container.exists(p));
    EXPECT_FALSE(container.exists(p));
    container.invalidate(p);  // nothing to invalidate yet
    EXPECT_FALSE(container.exists(p));
    EXPECT_EQ(builds, 0);
    auto subscription = container.listen(p, [](const auto&, const auto&) {});
    EXPECT_TRUE(container.exists(p)) << "listening builds";
    container.invalidate(p);
    EXPECT_TRUE(container.exists(p)) << "an invalidated provider still exists";
}

class ListenTest : public ::testing::TestWithParam<bool> {};

// Runs with and without fireImmediately. The changes heard are the same in both runs, and the flag
// adds just one leading entry that has no previous value.
TEST_P(ListenTest, DeliversPreviousAndNextForEveryRealChange) {
    const bool fireImmediately = GetParam();
    StateProvider<int> counter{"counter", [](Ref&) { return 0; }};
    ProviderContainer container;
    std::vector<Change> heard;
    auto subscription = container.listen(counter,
                                         [&](const std::optional<int>& previous, const int& next) {
                                             heard.emplace_back(previous, next);
                                         },
                                         {.fireImmediately = fireImmediately});
    auto holder = container.notifier(counter);
    holder->setState(1);
    holder->setState(1);  // equal: not a change
    holder->setState(2);
    // Applies the function to the current state, so 2 becomes 3 and is delivered like a setState.
    holder->update([](int n) { return n + 1; });

    std::vector<Change> expected{{0, 1}, {1, 2}, {2, 3}};
    if (fireImmediately) expected.insert(expected.begin(), Change{std::nullopt, 0});
    EXPECT_EQ(heard, expected);
}

INSTANTIATE_TEST_SUITE_P(FireImmediately, ListenTest, ::testing::Bool());

// The first listener changes the state while the change 0 to 1 is still being handed out. That
// nested change has to wait until the second listener has heard the first one.
TEST(ProviderContainer, ChangesMadeByListenersAreDeliveredInOrder) {
    StateProvider<int> counter{"counter", [](Ref&) { return 0; }};
    ProviderContainer container;
    auto holder = container.notifier(counter);
    // Must be registered before the recorder: the nested change then happens before the recorder
    // has been called at all, which is the case under test.
    auto bumper = container.listen(counter, [&](const auto&, const int& next) {
        // Reacts to 1 alone, so the delivery of 10 does not start another change.
        if (next == 1) holder->setState(10);
    });
    std::vector<Change> heard;
    auto recorder = container.listen(counter, [&](const auto& previous, const int& next) {
        heard.emplace_back(previous, next);
    });
    holder->setState(1);
    EXPECT_EQ(heard, (std::vector<Change>{{0, 1}, {1, 10}}))
        << "the second listener must not get 1->10 before 0->1";
    EXPECT_EQ(container.read(counter), 10);
}

// Disposal and rebuilding are separate steps. A changed input disposes the old instance
// immediately, while the new one is made when somebody asks for it.
TEST(ProviderContainer, WatchDisposesTheOldInstanceOnceAndRebuildsOnUse) {
    StateProvider<int> config{"config", [](Ref&) { return 0; }};
    int builds = 0;
    std::vector<std::shared_ptr<Service>> made;
    Provider<std::shared_ptr<Service>> service{
        "service", [&](Ref& ref) {
            auto s = std::make_shared<Service>(Service{++builds, ref.watch(config)});
            // Keeps all instances alive beyond the container, so their disposal counts can be
            // checked at the end.
            made.push_back(s);
            ref.onDispose([s] { ++s->disposed; });
            return s;
        }};
    {
        ProviderContainer container;
        auto holder = container.notifier(config);
        auto first = container.read(service);
        EXPECT_EQ(first->config, 0);

        holder->setState(1);
        EXPECT_EQ(first->disposed, 1)
            << "the old instance is disposed when the watched value changes";
        EXPECT_EQ(builds, 1) << "nobody listens: the rebuild waits for the next use";
        auto second = container.read(service);
        EXPECT_EQ(second->config, 1);
        EXPECT_NE(second, first);

        holder->setState(1);
        EXPECT_EQ(second->disposed, 0) << "an equal value is not a change";
        // This change disposes the second instance. The next one finds nothing built, so no
        // instance is made for the value 2 and none is disposed twice.
        holder->setState(2);
        holder->setState(3);
        auto third = container.read(service);
        EXPECT_EQ(third->config, 3);
        EXPECT_EQ(builds, 3) << "two changes before a use cost one rebuild";
    }
    ASSERT_EQ(made.size(), 3u);
    // The first two instances were disposed by changes and the third by the end of the container;
    // each must count exactly one.
    for (const auto& s : made) EXPECT_EQ(s->disposed, 1) << "instance " << s->id;
}

// Two graphs hang on a. The chain a, parity, label shows that an unchanged result stops the
// rebuild from spreading; the diamond of plusOne and timesTen under both shows that a dependent
// waits until all its inputs are current.
TEST(ProviderContainer, DependentsFollowOnlyRealChangesAndNeverSeeMixedInputs) {
    StateProvider<int> a{"a", [](Ref&) { return 0; }};
    int parityBuilds = 0;
    int labelBuilds = 0;
    Provider<int> parity{"parity", [&](Ref& ref) {
                             ++parityBuilds;
                             return ref.watch(a) % 2;
                         }};
    Provider<std::string> label{"label", [&](Ref& ref) {
                                    ++labelBuilds;
                                    return std::string(ref.watch(parity) == 0 ? "even" : "odd");
                                }};
    Provider<int> plusOne{"plusOne", [&](Ref& ref) { return ref.watch(a) + 1; }};
    Provider<int> timesTen{"timesTen", [&](Ref& ref) { return ref.watch(a) * 10; }};
    // Records each pair of inputs that a build saw, because a mixed pair might be corrected by a
    // later build and leave no trace in the final value.
    std::vector<std::pair<int, int>> seenByBoth;
    Provider<int> both{"both", [&](Ref& ref) {
                           int x = ref.watch(plusOne);
                           int y = ref.watch(timesTen);
                           seenByBoth.emplace_back(x, y);
                           return x + y;
                       }};

    ProviderContainer container;
    std::vector<std::pair<std::optional<std::string>, std::string>> labels;
    auto labelSub =
        container.listen(label, [&](const auto& p, const auto& n) { labels.emplace_back(p, n); });
    std::vector<Change> sums;
    auto bothSub =
        container.listen(both, [&](const auto& p, const auto& n) { sums.emplace_back(p, n); });
    auto holder = container.notifier(a);

    // Going from 0 to 2 rebuilds parity, but its result is still 0, so label keeps its build.
    holder->setState(2);  // parity unchanged
    EXPECT_EQ(parityBuilds, 2) << "a listened chain is brought up to date at once";
    EXPECT_EQ(labelBuilds, 1) << "label's input did not change";
    holder->setState(3);
    EXPECT_EQ(labelBuilds, 2);
    EXPECT_EQ(labels,
              (std::vector<std::pair<std::optional<std::string>, std::string>>{{"even", "odd"}}));

    // For any single state of a, x is a + 1 and y is a * 10, so y equals (x - 1) * 10. A mix such
    // as the new x = 3 with the old y = 0 would break this.
    for (const auto& [x, y] : seenByBoth)
        EXPECT_EQ(y, (x - 1) * 10) << "built from inputs of two different states";
    // The states 0, 2 and 3 give the pairs (1, 0), (3, 20) and (4, 30), hence the sums 1, 23 and
    // 34.
    EXPECT_EQ(seenByBoth.size(), 3u) << "one build per change of a, not one per changed input";
    EXPECT_EQ(sums, (std::vector<Change>{{1, 23}, {23, 34}}));
}

// Three kinds of link are built, by watch, by read and by ref.listen, and each must make the
// dependent go before what it depends on.
TEST(ProviderContainer, DestructionDisposesDependentsFirstAndEachBuildsHooksInReverse) {
    std::vector<std::string> log;
    // Copies the name but refers to the shared log, which must therefore outlive the container
    // whose destruction calls these hooks.
    auto hook = [&](std::string name) { return [&log, name] { log.push_back(name); }; };
    Provider<int> other{"other", [&](Ref& ref) {
                            ref.onDispose(hook("other"));
                            return 0;
                        }};
    Provider<int> base{"base", [&](Ref& ref) {
                           ref.onDispose(hook("base.1"));
                           ref.onDispose(hook("base.2"));
                           return 1;
                       }};
    Provider<int> mid{"mid", [&](Ref& ref) {
                          // Registered before base is even built, yet it must still run before the
                          // hooks of base: the order between providers follows the dependencies,
                          // not the time of registration.
                          ref.onDispose(hook("mid.1"));
                          int v = ref.watch(base) + 1;
                          ref.onDispose(hook("mid.2"));
                          return v;
                      }};
    Provider<int> top{"top", [&](Ref& ref) {
                          ref.onDispose(hook("top"));
                          return ref.read(mid) + 1;
                      }};
    Provider<int> listener{"listener", [&](Ref& ref) {
                               ref.listen(base, [](const auto&, const auto&) {});
                               ref.onDispose(hook("listener"));
                               return 0;
                           }};
    {
        ProviderContainer container;
        container.read(other);
        container.read(top);  // made before mid and base, which it needs
        container.read(listener);
        EXPECT_TRUE(log.empty());
    }
    // This is the reverse of the order in which the builds finished: other, base, mid, top,
    // listener. Within mid and base the hook registered last runs first.
    EXPECT_EQ(log, (std::vector<std::string>{"listener", "top", "mid.2", "mid.1", "base.2",
                                             "base.1", "other"}));
}

class InvalidateTest : public ::testing::TestWithParam<bool> {};

// The first read gives generation 1 and doubled 2. After invalidate, a listened graph has already
// rebuilt to 2 and 4 when the call returns; an unlistened one has just run the dispose hook and
// reaches the same values at the next read.
TEST_P(InvalidateTest, DisposesNowAndRebuildsOnNextUseOrAtOnceWhenListened) {
    const bool listened = GetParam();
    int builds = 0;
    int disposed = 0;
    Provider<int> generation{"generation", [&](Ref& ref) {
                                 ref.onDispose([&] { ++disposed; });
                                 return ++builds;
                             }};
    Provider<int> doubled{"doubled", [&](Ref& ref) { return 2 * ref.watch(generation); }};
    ProviderContainer container;
    EXPECT_EQ(container.read(doubled), 2);
    std::vector<Change> heard;
    // An empty Subscription keeps the variable in scope for both runs; in the unlistened run
    // nothing is ever attached to it.
    Subscription subscription;
    if (listened) {
        subscription = container.listen(
            doubled, [&](const auto& p, const auto& n) { heard.emplace_back(p, n); });
    }

    container.invalidate(generation);
    EXPECT_EQ(disposed, 1);
    EXPECT_EQ(builds, listened ? 2 : 1);
    EXPECT_EQ(heard, (listened ? std::vector<Change>{{2, 4}} : std::vector<Change>{}));
    EXPECT_EQ(container.read(doubled), 4) << "the dependent follows the rebuilt value";
    // Unlike invalidate, refresh returns the new value, so it has to rebuild even when nobody
    // listens. It disposes the second build, and doubled then becomes 2 * 3.
    EXPECT_EQ(container.refresh(generation), 3);
    EXPECT_EQ(disposed, 2);
    EXPECT_EQ(container.read(doubled), 6);
}

INSTANTIATE_TEST_SUITE_P(Listened, InvalidateTest, ::testing::Bool());

// Each shape reads `a` and must get "provider_cycle" instead of a stack overflow; the container
// stays usable afterwards.
struct CycleGraph {
    // The factories below capture this, so a graph has to stay at its address for as long as a
    // container uses it.
    explicit CycleGraph(std::string s) : shape(std::move(s)) {}
    std::string shape;
    StateProvider<bool> closeLoop{"closeLoop", [](Ref&) { return false; }};
    // Shape "self" closes the loop here. Every other shape goes on to b, which decides how, or
    // whether, the path leads back to a.
    Provider<int> a{
        "a", [this](Ref& ref) { return (shape == "self" ? ref.watch(a) : ref.watch(b)) + 1; }};
    Provider<int> b{"b", [this](Ref& ref) {
                        if (shape == "mutual") return ref.watch(a) + 1;
                        // The loop a, b, c, a is closed by a read instead of a watch, so reads
                        // have to take part in cycle detection as well.
                        if (shape == "through_read") return ref.watch(c) + 1;
                        // The shape is tested first, so the other shapes never depend on
                        // closeLoop. Here the loop is absent at the first build and appears when
                        // the flag changes.
                        if (shape == "formed_on_rebuild" && ref.watch(closeLoop))
                            return ref.watch(a) + 1;
                        return 1;
                    }};
    Provider<int> c{"c", [this](Ref& ref) { return ref.read(a) + 1; }};
};

class CycleTest : public ::testing::TestWithParam<const char*> {};

// The graph is declared before the container, whose cached values come from factories that point
// into it.
TEST_P(CycleTest, FailsWithAFixedCode) {
    CycleGraph graph(GetParam());
    ProviderContainer container;
    if (graph.shape == "formed_on_rebuild") {
        // With the flag false, b returns 1 and a adds 1. This also leaves a finished build behind,
        // so the cycle has to be found during a rebuild.
        EXPECT_EQ(container.read(graph.a), 2) << "no loop yet";
        container.notifier(graph.closeLoop)->setState(true);
    }
    EXPECT_EQ(codeOf([&] { container.read(graph.a); }), "provider_cycle");
    EXPECT_EQ(codeOf([&] { container.read(graph.a); }), "provider_cycle") << "the failure is kept";
    // A provider outside the loop still reads normally after the failure. Its value is true just
    // in the shape whose test branch set it.
    EXPECT_EQ(container.read(graph.closeLoop), graph.shape == "formed_on_rebuild");
}

INSTANTIATE_TEST_SUITE_P(Shapes, CycleTest,
                         ::testing::Values("self", "mutual", "through_read", "formed_on_rebuild"),
                         [](const auto& info) { return std::string(info.param); });

// Covers the ways a subscription can end: closed by another listener during a delivery, closed by
// itself, destroyed, and outlived by its own handle when the container goes.
TEST(ProviderContainer, ClosedSubscriptionGetsNothingMoreNotEvenQueuedChanges) {
    StateProvider<int> counter{"counter", [](Ref&) { return 0; }};
    std::vector<int> first, second, dropped;
    // Declared outside the inner scope so that it outlives the container and can be checked and
    // closed afterwards.
    Subscription secondSub;
    {
        ProviderContainer container;
        auto holder = container.notifier(counter);
        auto firstSub = container.listen(counter, [&](const auto&, const int& next) {
            first.push_back(next);
            secondSub.close();  // the change is already queued for the second listener
        });
        secondSub = container.listen(counter,
                                     [&](const auto&, const int& next) { second.push_back(next); });
        // The listener needs its own subscription, which does not exist until listen returns. A
        // shared pointer made beforehand gives it a handle that is filled in by the assignment.
        auto selfClosing = std::make_shared<Subscription>();
        *selfClosing = container.listen(counter, [&, selfClosing](const auto&, const int& next) {
            dropped.push_back(next);
            selfClosing->close();  // closing from inside its own call
        });
        {
            // Ends at the closing brace, before any change is made, so a single call of this
            // listener fails the test.
            auto scoped = container.listen(
                counter, [&](const auto&, const int&) { ADD_FAILURE() << "destroyed"; });
        }
        // From here on moved owns the listener. It must go on hearing changes, and no longer
        // depend on firstSub.
        Subscription moved = std::move(firstSub);
        holder->setState(1);
        holder->setState(2);
        EXPECT_EQ(first, (std::vector<int>{1, 2})) << "a moved subscription keeps its listener";
        // The first listener closed secondSub while handling the change to 1, so the second
        // listener missed even that change.
        EXPECT_TRUE(second.empty());
        EXPECT_EQ(dropped, (std::vector<int>{1}));
        EXPECT_FALSE(secondSub.active());
        EXPECT_TRUE(moved.active());
        // Attaches a fresh listener so that this subscription is active when the container is
        // destroyed; otherwise the check after the scope would hold already.
        secondSub = container.listen(counter,
                                     [&](const auto&, const int& next) { second.push_back(next); });
    }
    EXPECT_FALSE(secondSub.active()) << "the container is gone";
    secondSub.close();  // safe after the container
}

// One failing callback must not stop its neighbours. This is checked with the throwing callback in
// the middle, both for listeners and for dispose hooks.
TEST(ProviderContainer, ThrowingListenerOrHookIsReportedAndTheOthersStillRun) {
    StateProvider<int> counter{"counter", [](Ref&) { return 0; }};
    std::vector<std::string> hooks;
    Provider<int> hooked{"hooked", [&](Ref& ref) {
                             ref.onDispose([&] { hooks.push_back("first"); });
                             // Hooks run in reverse, so "third" runs before this throw and "first"
                             // after it; both must appear in the list.
                             ref.onDispose([] { throw CodedError("hook_failed"); });
                             ref.onDispose([&] { hooks.push_back("third"); });
                             return 0;
                         }};
    ProviderContainer container;
    std::vector<Reported> reported;
    container.setErrorReporter(
        [&](const std::string& code, const std::string& provider, std::exception_ptr) {
            reported.push_back({code, provider});
        });
    std::vector<int> before, after;
    auto a = container.listen(counter, [&](const auto&, const int& n) { before.push_back(n); });
    auto b = container.listen(
        counter, [&](const auto&, const int&) { throw CodedError("listener_failed"); });
    auto c = container.listen(counter, [&](const auto&, const int& n) { after.push_back(n); });
    container.notifier(counter)->setState(1);
    container.notifier(counter)->setState(2);
    EXPECT_EQ(before, (std::vector<int>{1, 2}));
    EXPECT_EQ(after, (std::vector<int>{1, 2}));
    // Two changes give two reports, one for each failed call. The reported code names the kind of
    // callback that failed, not the code it threw.
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].code, "provider_listener_failed");
    EXPECT_EQ(reported[0].provider, "counter");

    container.read(hooked);
    container.invalidate(hooked);
    EXPECT_EQ(hooks, (std::vector<std::string>{"third", "first"}));
    ASSERT_EQ(reported.size(), 3u);
    // The third report comes from invalidate, which ran the hooks. The exception goes to the
    // reporter and does not leave the call.
    EXPECT_EQ(reported[2].code, "provider_dispose_failed");
    EXPECT_EQ(reported[2].provider, "hooked");
}

// The first build gives 0, the second fails on -1 and the third gives 4. The listener stays
// attached throughout and receives the failure through onError instead of the normal callback.
TEST(ProviderContainer, FailedBuildIsKeptUntilRebuiltAndReachesErrorListeners) {
    StateProvider<int> input{"input", [](Ref&) { return 0; }};
    int builds = 0;
    Provider<int> strict{"strict", [&](Ref& ref) {
                             ++builds;
                             // Watched before the throw, so the failed build still depends on
                             // input and is replaced when that changes.
                             int v = ref.watch(input);
                             if (v < 0) throw CodedError("negative_input");
                             return v;
                         }};
    ProviderContainer container;
    std::vector<std::string> events;
    auto subscription = container.listen(
        strict,
        [&](const auto& p, const int& n) {
            // Prints -99 when there is no previous value; the test never sets that number, so the
            // two cases cannot be confused.
            events.push_back(std::to_string(p.value_or(-99)) + ">" + std::to_string(n));
        },
        {.onError = [&](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const CodedError& error) {
                events.push_back(error.code());
            }
        }});
    container.notifier(input)->setState(-1);
    EXPECT_EQ(codeOf([&] { container.read(strict); }), "negative_input");
    EXPECT_EQ(codeOf([&] { container.read(strict); }), "negative_input");
    // One build came from listening and one from the change to -1. The two reads above added none.
    EXPECT_EQ(builds, 2) << "the failure is kept, not retried on every read";
    container.notifier(input)->setState(4);
    EXPECT_EQ(container.read(strict), 4);
    EXPECT_EQ(events, (std::vector<std::string>{"negative_input", "-99>4"}))
        << "after a failure there is no previous value";
}

// Follows one Ref through its life: usable for reads after its build, refused for watching, and
// refused for everything but late hooks once its build has been replaced or dropped.
TEST(ProviderContainer, StaleRefRefusesUseAndRunsLateHooksAtOnce) {
    StateProvider<int> input{"input", [](Ref&) { return 0; }};
    std::vector<Ref> refs;
    Provider<int> keeper{"keeper", [&](Ref& ref) {
                             // Keeps a copy of the Ref beyond the factory call, which is how the
                             // test can use it after the build.
                             refs.push_back(ref);
                             return ref.watch(input);
                         }};
    ProviderContainer container;
    container.read(keeper);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_TRUE(refs[0].mounted());
    EXPECT_EQ(refs[0].read(input), 0) << "a live Ref may read after its build";
    // A dependency can be declared during the build only; afterwards there is no running factory
    // whose result it could affect.
    EXPECT_EQ(codeOf([&] { refs[0].watch(input); }), "provider_watch_outside_build");

    // Nobody listens to keeper, so this ends its build without starting a new one. That is why a
    // second Ref appears only after the read further down.
    container.notifier(input)->setState(1);
    EXPECT_FALSE(refs[0].mounted());
    EXPECT_EQ(codeOf([&] { refs[0].read(input); }), "provider_ref_disposed");
    bool ran = false;
    // The build's own disposal has already passed, so a hook that was merely stored would not run
    // when that build ends. Running it at once still releases what it was meant to release.
    refs[0].onDispose([&] { ran = true; });
    EXPECT_TRUE(ran) << "a hook given to a disposed build runs at once";
    container.read(keeper);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_TRUE(refs[1].mounted());
}

TEST(ProviderContainer, InvalidateSelfFromOutsideTheBuildRebuildsListenedProvider) {
    int builds = 0;
    std::vector<Ref> refs;
    Provider<int> ticket{"ticket", [&](Ref& ref) {
                             refs.push_back(ref);
                             return ++builds;
                         }};
    ProviderContainer container;
    std::vector<Change> heard;
    auto subscription =
        container.listen(ticket, [&](const auto& p, const auto& n) { heard.emplace_back(p, n); });
    // The provider is listened to, so this call rebuilds it and the factory appends a new Ref. The
    // next line therefore acts on the second build and not on the stale first one.
    refs.back().invalidateSelf();
    refs.back().invalidateSelf();
    EXPECT_EQ(heard, (std::vector<Change>{{1, 2}, {2, 3}}));
}

// A listener registered through a Ref belongs to that build. If the first one survived the
// rebuild, the last change would also be heard as "v0:2".
TEST(ProviderContainer, RefListenEndsWithItsBuild) {
    StateProvider<int> source{"source", [](Ref&) { return 0; }};
    StateProvider<int> version{"version", [](Ref&) { return 0; }};
    std::vector<std::string> heard;
    Provider<int> watcher{
        "watcher", [&](Ref& ref) {
            // Copied into the listener below as a tag, so each entry shows which build's listener
            // heard it.
            const int v = ref.watch(version);
            ref.listen(source, [&heard, v](const auto&, const int& next) {
                heard.push_back("v" + std::to_string(v) + ":" + std::to_string(next));
            });
            return v;
        }};
    ProviderContainer container;
    // Without this subscription the change of version would not rebuild watcher until its next
    // use, and no listener would be there to hear the source change to 2.
    auto keep = container.listen(watcher, [](const auto&, const auto&) {});
    container.notifier(source)->setState(1);
    container.notifier(version)->setState(1);
    container.notifier(source)->setState(2);
    EXPECT_EQ(heard, (std::vector<std::string>{"v0:1", "v1:2"}))
        << "the first build's listener must be gone";
}

TEST(ProviderContainer, DependencyChangedDuringTheBuildMakesTheBuildStale) {
    // The build settles its own input (rounds odd values up); its value must end up built
    // from the input as it is afterwards, not from the one it started with.
    StateProvider<int> input{"input", [](Ref&) { return 0; }};
    // Filled in after the container exists, but before the first build, so the factory captures
    // the variable by reference.
    std::shared_ptr<StateController<int>> holder;
    Provider<int> normalised{"normalised", [&](Ref& ref) {
                                 const int v = ref.watch(input);
                                 // Ends after one correction, because v + 1 is even: an input of 3
                                 // becomes 4, and the build that follows changes nothing.
                                 if (v % 2 != 0) holder->setState(v + 1);
                                 return v;
                             }};
    ProviderContainer container;
    holder = container.notifier(input);
    std::vector<Change> heard;
    auto subscription = container.listen(
        normalised, [&](const auto& p, const int& n) { heard.emplace_back(p, n); });
    // The build for 3 sets the input to 4 but still returns 3, so it is stale as soon as it ends
    // and a second build gives 4. The listener hears both results, in order.
    holder->setState(3);
    EXPECT_EQ(container.read(input), 4);
    EXPECT_EQ(container.read(normalised), 4);
    EXPECT_EQ(heard, (std::vector<Change>{{0, 3}, {3, 4}}));
}

}  // namespace
}  // namespace zorv::providers
