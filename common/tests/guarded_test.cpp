/*
 * Checks the wrapper that runs a callback on its value under a lock and answers an exception with
 * a lasting refusal. A plain return value comes back inside a result, and an error returned by the
 * callback passes through without harm to the state. A throw poisons the object, and later calls
 * to with or snapshot then fail with the sentence given at construction.
 */
#include "quillo/common/guarded.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quillo::Guarded;
using quillo::Result;

constexpr const char* kUnavailable = "Analytics state is unavailable.";

TEST(Guarded, PassesValuesAndResultsThrough) {
    // The arguments after the message go to the value's constructor: three elements of 7, hence
    // the size of 3.
    Guarded<std::vector<int>> g(kUnavailable, 3, 7);
    auto size = g.with([](std::vector<int>& v) { return v.size(); });
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 3u);

    // A callback that returns a result gives that same result, not one nested in another.
    auto r = g.with([](std::vector<int>&) -> Result<int> { return quillo::fail("Could not count."); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not count.");
    EXPECT_FALSE(g.poisoned()) << "an error value is not a failure of the state";
}

TEST(Guarded, ExceptionInsideWithPoisonsForEveryLaterAccess) {
    Guarded<int> g(kUnavailable, 1);
    auto first = g.with([](int& v) -> int {
        // Changed before the throw, so the value is left half done, which is what the poison keeps
        // from later callers.
        v = 2;
        throw std::runtime_error("boom");
    });
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, kUnavailable);
    EXPECT_TRUE(g.poisoned());

    bool ran = false;
    auto later = g.with([&](int& v) {
        ran = true;
        return v;
    });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, kUnavailable);
    EXPECT_FALSE(ran) << "a poisoned state must not be handed out";

    auto snap = g.snapshot();
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message, kUnavailable);

    // The const overload has to respect the poison as well.
    const Guarded<int>& cg = g;
    auto via_const = cg.with([](const int& v) { return v; });
    ASSERT_FALSE(via_const);
    EXPECT_EQ(via_const.error().message, kUnavailable);
}

TEST(Guarded, PoisonForTestGivesTheUnavailableSentence) {
    Guarded<std::string> g("Screenshot settings state is unavailable.", "x");
    // Works before the poisoning, so the later failure can come from nothing else.
    ASSERT_TRUE(g.snapshot());
    g.poison_for_test();
    EXPECT_TRUE(g.poisoned());
    auto r = g.with([](std::string& s) { s += "y"; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Screenshot settings state is unavailable.");
    EXPECT_EQ(g.unavailable_message(), "Screenshot settings state is unavailable.");
}

TEST(Guarded, LockIsReleasedAfterAnException) {
    Guarded<int> g(kUnavailable, 0);
    (void)g.with([](int&) -> int { throw 42; });
    // A second access must not deadlock on a mutex left locked by the throw.
    auto r = g.with([](int& v) { return v; });
    // The int thrown above does not derive from std::exception, and it must poison the state all
    // the same.
    EXPECT_FALSE(r);
}

}  // namespace
