/*
 * Checks that threads started through start_thread carry a full name and a shortened system name,
 * contain exceptions thrown by their body, and stop and join when the handle is destroyed. The
 * tests rely on that join: each handle lives in an inner scope, and results are read only after it
 * closes.
 */
#include "quillo/common/threads.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// The limit counts bytes, not characters. The case starting "quillo-a" has 8 ASCII bytes and four
// two-byte letters, 16 in all; a cut at 15 would halve the last letter, so 14 bytes remain.
TEST(Threads, OsNameIsCutToFifteenBytesAtACharacterBoundary) {
    struct Case {
        const char* full;
        const char* os;
    };
    const Case cases[] = {
        {"quillo-timer", "quillo-timer"},
        {"quillo-indexer1", "quillo-indexer1"},                       // exactly 15
        {"quillo-recording-actor", "quillo-recordin"},                // cut
        {"quillo-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x", "quillo-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},  // 15, ends whole
        {"quillo-a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "quillo-a\xc3\xa9\xc3\xa9\xc3\xa9"},        // would split: 14
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(quillo::os_thread_name(c.full), c.os) << c.full;
}

TEST(Threads, StartedThreadCarriesBothNames) {
    // Declared outside the scope so they outlive the thread that writes them. They are plain
    // strings, and only the join makes reading them afterwards free of a data race.
    std::string full, os;
    {
        auto t = quillo::start_thread("quillo-upload-resume", [&] {
            full = quillo::current_thread_name();
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            os = buf;
        });
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(t->name(), "quillo-upload-resume");
    }  // joined here
    EXPECT_EQ(full, "quillo-upload-resume");
    EXPECT_EQ(os, "quillo-upload-r");
}

TEST(Threads, ExceptionInTheBodyDoesNotEscape) {
    // An escaping exception would call std::terminate and end the test program.
    std::atomic<bool> reached{false};
    {
        auto t = quillo::start_thread("quillo-thrower", [&] {
            reached = true;
            throw std::runtime_error("boom");
        });
        ASSERT_TRUE(t);
    }
    {
        // An int does not derive from std::exception, so a handler for that type alone would let
        // it through.
        auto t = quillo::start_thread("quillo-thrower-int", [] { throw 7; });
        ASSERT_TRUE(t);
    }
    EXPECT_TRUE(reached);
}

TEST(Threads, DestructionRequestsStopAndJoins) {
    std::atomic<bool> saw_stop{false};
    {
        // The loop ends only on a stop request, so without one from the destructor the join would
        // hang.
        auto t = quillo::start_thread("quillo-worker", [&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            saw_stop = true;
        });
        ASSERT_TRUE(t);
    }
    EXPECT_TRUE(saw_stop);
}

}  // namespace
