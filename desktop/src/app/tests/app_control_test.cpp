/*
 * Checks the app-control queue, the deep-link rules that feed it and the updater's relaunch
 * marker. Links pass through an intake that validates them, drops duplicates and queues the rest;
 * a page is woken by an event, claims one request under a lease and acknowledges it by id. The
 * queue tests run on a manual clock shared with a virtual timer service, so ten-minute leases pass
 * at once. Advancing the clock ages requests and leases, and advancing the timers moves that clock
 * too and fires the wake-ups. The marker tests use real files in a temporary home.
 */
#include "app/app_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "quillo/common/paths.h"
#include "support/temp_home.h"

namespace quillo::desktop::app_control {
namespace {

using namespace std::chrono_literals;
using Kind = AppControlActionKind;
using Preset = ScreenshotOutputPreset;
using Section = AppControlSettingsSection;

// A queue on virtual time, counting the wake-up events it sends.
struct QueueFixture {
    // The order of the members matters: timers and state refer to the clock and the members above
    // them, so those must be built first and destroyed last.
    ManualClock clock;
    VirtualTimerService timers{clock};
    int events = 0;
    bool emit_fails = false;
    // The callback captures this, as do those in windows, so a fixture must stay where it was
    // built and not be copied or moved.
    AppControlState state{QueueHost{&clock, &timers,
                                    [this](std::string_view event) -> Status {
                                        EXPECT_EQ(event, kPendingEvent);
                                        // Counted before the failure is chosen, so an emit that
                                        // fails still shows up in events.
                                        ++events;
                                        if (emit_fails) return fail("window is gone");
                                        return {};
                                    },
                                    std::chrono::milliseconds(kLeaseMs)}};
    int reopen_suppressions = 0;
    int main_window_shows = 0;
    // The callbacks are given by position and must follow the member order of WindowHost. The
    // second answers false, so no capture holds back the main window, and the third does nothing.
    WindowHost windows{[this] { ++reopen_suppressions; }, [] { return false; }, [] {},
                       [this](std::string_view source) -> Status {
                           EXPECT_EQ(source, "show-main-window command");
                           ++main_window_shows;
                           return {};
                       }};

    DeepLinkIntakeResult intake(std::vector<std::string> urls) { return enqueue_deep_link_urls(state, windows, urls); }
    // Unwraps the outer Result, so an empty optional means that nothing was handed out. A test
    // that expects claim to fail calls state.claim() itself.
    std::optional<AppControlRequest> claim() { return state.claim().value(); }
};

TEST(AppControlRecords, JsonTextsAndKeys) {
    struct C {
        AppControlAction action;
        std::string json;
        std::string key;
    };
    // The two spellings of a preset are separate: default output is "default" in the JSON but
    // "Default" in the key. Kinds without an output or section use the bare kind as their key.
    const std::vector<C> cases = {
        {AppControlAction::capture(Kind::capture_area, Preset::default_preset),
         R"({"kind":"capture-area","output":"default"})", "capture-area:Default"},
        {AppControlAction::capture(Kind::capture_scrolling, Preset::copy), R"({"kind":"capture-scrolling","output":"copy"})",
         "capture-scrolling:Copy"},
        {AppControlAction::capture(Kind::capture_fullscreen, Preset::upload),
         R"({"kind":"capture-fullscreen","output":"upload"})", "capture-fullscreen:Upload"},
        {AppControlAction::plain(Kind::capture_history), R"({"kind":"capture-history"})", "capture-history"},
        {AppControlAction::plain(Kind::start_recording), R"({"kind":"start-recording"})", "start-recording"},
        {AppControlAction::plain(Kind::open_screenshots), R"({"kind":"open-screenshots"})", "open-screenshots"},
        {AppControlAction::settings(Section::app), R"({"kind":"open-settings","section":"app"})", "open-settings:App"},
        {AppControlAction::plain(Kind::open_debug_logs), R"({"kind":"open-debug-logs"})", "open-debug-logs"},
        {AppControlAction::settings(Section::recording), R"({"kind":"open-settings","section":"recording"})",
         "open-settings:Recording"},
    };
    for (const auto& c : cases) {
        AppControlRequest r{"deep-link-7", c.action, 1234};
        // Comparing the whole text fixes the order of the fields as well as their names.
        EXPECT_EQ(write_request_json(r), R"({"id":"deep-link-7","source":"deep-link","action":)" + c.json +
                                             R"(,"receivedAtMs":1234})");
        EXPECT_EQ(request_key(c.action), c.key);
    }
    // Having no request is written as the JSON value null, not as an empty text.
    EXPECT_EQ(write_request_json(std::nullopt), "null");
}

TEST(AppControlQueue, LeaseHandsAnUnacknowledgedRequestOutAgainFirst) {
    QueueFixture f;
    EXPECT_EQ(f.claim(), std::nullopt);
    EXPECT_EQ(f.timers.pending(), 0u);  // nothing claimed, no wake-up

    f.intake({"quillo://app/capture-area", "quillo://app/stop-recording"});
    auto first = f.claim();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "deep-link-1");
    EXPECT_EQ(f.claim(), std::nullopt);  // live lease: nothing else is handed out

    // The lease lasts 600,000 ms. At 599,999 it still holds and the claim gives nothing; one
    // millisecond more and it counts as expired, so the boundary itself is already outside.
    f.clock.advance(599'999ms);
    EXPECT_EQ(f.claim(), std::nullopt);
    EXPECT_FALSE(f.state.in_flight_lease_is_expired("deep-link-1"));
    f.clock.advance(1ms);
    EXPECT_TRUE(f.state.in_flight_lease_is_expired("deep-link-1"));
    // The expired request goes out again under a new lease, which is why the clock has to move
    // another 600,000 ms below to expire it a second time.
    auto again = f.claim();
    EXPECT_EQ(again, first);  // same id and receivedAtMs, ahead of the pending one

    // Acknowledging a request whose lease ran out before any new claim still succeeds.
    f.clock.advance(600'000ms);
    EXPECT_TRUE(f.state.complete("deep-link-1").has_value());
    auto second = f.claim();
    ASSERT_TRUE(second);
    // Waiting requests do not run out: this one stayed queued through both leases, 1,200,000 ms in
    // all, until the first was acknowledged.
    EXPECT_EQ(second->id, "deep-link-2");
}

TEST(AppControlQueue, RequestIdsWrapToOne) {
    QueueFixture f;
    // The next id is one above the value set here, so the first link gets UINT64_MAX,
    // 18446744073709551615. The following step would overflow to 0, which is skipped, and the
    // second link gets 1.
    f.state.set_request_counter_for_test(UINT64_MAX - 1);
    f.intake({"quillo://app/open-recordings", "quillo://app/open-screenshots"});
    EXPECT_EQ(f.claim()->id, "deep-link-18446744073709551615");
    ASSERT_TRUE(f.state.complete("deep-link-18446744073709551615").has_value());
    EXPECT_EQ(f.claim()->id, "deep-link-1");
}

TEST(AppControlQueue, CompleteChecksTheInFlightId) {
    QueueFixture f;
    f.intake({"quillo://app/open-recordings"});
    ASSERT_TRUE(f.claim());
    // A wrong id must leave the request in flight. The right id therefore still succeeds on the
    // next line, and only its repetition finds nothing to acknowledge.
    EXPECT_EQ(f.state.complete("deep-link-9").error().message, kAckMismatch);
    EXPECT_TRUE(f.state.complete("deep-link-1").has_value());
    EXPECT_EQ(f.state.complete("deep-link-1").error().message, kNothingInFlight);
}

TEST(AppControlQueue, WakeUpOnlyForTheLeaseThatRanOut) {
    QueueFixture f;
    f.intake({"quillo://app/capture-history", "quillo://app/open-settings"});
    EXPECT_EQ(f.events, 1);  // one event per intake call
    ASSERT_TRUE(f.claim());
    // This moves the shared clock as well, so the lease really has run out when the wake-up looks
    // at it, and the claim below can succeed.
    f.timers.advance(600'000ms);
    EXPECT_EQ(f.events, 2);  // expired and unacknowledged: pages are woken

    auto again = f.claim();  // new lease, new wake-up
    ASSERT_TRUE(again);
    ASSERT_TRUE(f.state.complete(again->id).has_value());
    // This passes the time at which the second lease would have ended. With its request
    // acknowledged, no event may be sent, so the count stays at 2.
    f.timers.advance(600'000ms);
    EXPECT_EQ(f.events, 2);  // acknowledged in the meantime

    // From here the host refuses the event. The wake-up of the last request must turn that into
    // one line on standard error, with nothing escaping from the timer.
    f.emit_fails = true;
    ASSERT_TRUE(f.claim());
    testing::internal::CaptureStderr();
    f.timers.advance(600'000ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not emit app-control lease wake-up event: window is gone\n");
}

TEST(AppControlQueue, ReopenQuestion) {
    {
        QueueFixture f;
        f.intake({"quillo://app/capture-history"});
        // The window is 10,000 ms and includes its end: at exactly 10,000 the request still
        // suppresses a reopen, at 10,001 it no longer does.
        f.clock.advance(10'000ms);
        EXPECT_TRUE(f.state.has_recent_reopen_suppressing_request());
        f.clock.advance(1ms);
        EXPECT_FALSE(f.state.has_recent_reopen_suppressing_request());
    }
    {
        QueueFixture f;
        // Being fresh is not enough. These two kinds do not suppress, unlike the capture and
        // start-recording links in the other blocks.
        f.intake({"quillo://app/stop-recording", "quillo://app/open-settings"});
        EXPECT_FALSE(f.state.has_recent_reopen_suppressing_request());
    }
    // The age runs from receipt, not from the claim. For 11,000 the request is claimed at 10,000
    // and checked at 11,000, which gives false although the claim is only 1,000 ms old. For 9,000
    // a request in flight still suppresses.
    for (auto [received_ago, expected] : {std::pair{9'000, true}, std::pair{11'000, false}}) {
        QueueFixture f;
        f.intake({"quillo://app/start-recording"});
        f.clock.advance(std::chrono::milliseconds(received_ago - 1'000));
        ASSERT_TRUE(f.claim());
        f.clock.advance(1'000ms);
        EXPECT_EQ(f.state.has_recent_reopen_suppressing_request(), expected) << received_ago;
    }
    {
        // A clock set back makes every age 0: the lease does not end early.
        QueueFixture f;
        f.intake({"quillo://app/capture-area"});
        ASSERT_TRUE(f.claim());
        f.clock.set_wall(f.clock.wall_now() - 3600s);
        EXPECT_TRUE(f.state.has_recent_reopen_suppressing_request());
        EXPECT_FALSE(f.state.in_flight_lease_is_expired("deep-link-1"));
    }
}

TEST(AppControlQueue, PoisonedLock) {
    QueueFixture f;
    f.intake({"quillo://app/capture-area"});
    // From here on the lock counts as broken. Claim and complete report an error, while the
    // yes-or-no questions, which cannot, each have a fixed answer.
    f.state.poison_for_test();
    EXPECT_EQ(f.state.claim().error().message, kQueueUnavailable);
    EXPECT_EQ(f.state.complete("deep-link-1").error().message, kQueueUnavailable);
    // Answering true makes the deferred start-up show in setup.cpp return without showing the
    // window.
    EXPECT_TRUE(f.state.startup_launch_intent_is_handled());
    EXPECT_FALSE(f.state.has_recent_reopen_suppressing_request());
    EXPECT_FALSE(f.state.in_flight_lease_is_expired("deep-link-1"));

    testing::internal::CaptureStderr();
    auto r = f.intake({"quillo://app/capture-area", "quillo://app/open-settings"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Rejected Quillo deep link: App-control queue is unavailable.\n"
              "Rejected Quillo deep link: App-control queue is unavailable.\n");
    // Both links were examined and the open action was recognised, but neither was queued. The
    // set-up sequence asks for at least one queued link, so this result shows no window at
    // start-up.
    EXPECT_EQ(r, (DeepLinkIntakeResult{2, 0, true}));
    EXPECT_EQ(f.events, 1);  // only the first, healthy intake sent one
    EXPECT_EQ(f.reopen_suppressions, 2);  // still suppressed
}

TEST(DeepLinkValidation, AcceptedAndRefusedUrls) {
    struct C {
        std::string url;
        std::string reason;  // empty: accepted
        std::optional<AppControlAction> action = std::nullopt;
    };
    // The text before the filler is 26 characters long, so 2048 - 26 = 2022 letters bring the link
    // to 2048, the longest accepted length. In the last two cases 2048 gets as far as the query
    // check, while 2049 is refused for its length.
    const std::string long_ok = "quillo://app/capture-area?" + std::string(2048 - 26, 'x');
    ASSERT_EQ(long_ok.size(), 2048u);
    // Many cases fix which rule answers first or how far it reaches. The rules on dot segments and
    // encoded path characters cover the query too, so output=%2Fx is not reported as a bad output.
    // Decoding applies to query values, where sa%76e reads as save, but not to the path, where
    // capture%2Darea stays unknown. Empty pairs between ampersands are skipped, yet a pair with an
    // empty key is refused, even for an action that takes no keys.
    const std::vector<C> cases = {
        {"QUILLO://app/capture-area", "", AppControlAction::capture(Kind::capture_area, Preset::default_preset)},
        {"quillo://App/capture-area", "Unsupported URL host."},
        {"quillo:app/capture-area", "Unsupported URL host."},
        {"quillo://app/Capture-Area", "Unsupported URL path."},
        {"quillo://app/capture-area/", "Unsupported URL path."},
        {"quillo://app", "Unsupported URL path."},
        {"quillo://app/./capture-area", "Dot path segments are not allowed."},
        {"quillo://app/capture-area?output=/.x", "Dot path segments are not allowed."},
        {"quillo://app/capture%2Darea", "Unsupported URL path."},
        {"quillo://app/capture-area?output=%2Fx", "Encoded path characters are not allowed."},
        {"quillo://app/capture-area?output=%2ex", "Encoded path characters are not allowed."},
        {"quillo://app/capture-area?x=%5C", "Encoded path characters are not allowed."},
        {"quillo://app:443/capture-area", "URL ports are not allowed."},
        {"quillo://app/capture-area#", "URL fragments are not allowed."},
        {"quillo://user@app/capture-area", "URL userinfo is not allowed."},
        {"quillo://:pw@app/capture-area", "URL userinfo is not allowed."},
        {"https://app/capture-area", "Unsupported URL scheme."},
        {"quillo://ap p/capture-area", "Malformed URL: forbidden host code point"},
        {"not a url", "Malformed URL: missing scheme"},
        {"quillo://app/capture-area?output=sa%76e", "", AppControlAction::capture(Kind::capture_area, Preset::save)},
        {"quillo://app/capture-fullscreen?output=upload", "",
         AppControlAction::capture(Kind::capture_fullscreen, Preset::upload)},
        {"quillo://app/capture-scrolling?output=copy", "", AppControlAction::capture(Kind::capture_scrolling, Preset::copy)},
        {"quillo://app/capture-area?output=Copy", "Unsupported screenshot output."},
        {"quillo://app/capture-area?output", "Unsupported screenshot output."},
        {"quillo://app/capture-area?output=", "Unsupported screenshot output."},
        {"quillo://app/capture-area?output=copy&output=copy", "Duplicate query key."},
        {"quillo://app/capture-area?=copy", "Query keys must not be empty."},
        {"quillo://app/capture-area?&&output=copy&&", "", AppControlAction::capture(Kind::capture_area, Preset::copy)},
        {"quillo://app/capture-area?section=app", "Unsupported query key."},
        {"quillo://app/stop-recording?x=1", "Unsupported query key."},
        {"quillo://app/stop-recording?=1", "Query keys must not be empty."},
        {"quillo://app/stop-recording?", "", AppControlAction::plain(Kind::stop_recording)},
        {"quillo://app/open-settings?section=recording", "", AppControlAction::settings(Section::recording)},
        {"quillo://app/open-settings", "", AppControlAction::settings(Section::app)},
        {"quillo://app/open-settings?section=screenshots", "Unsupported settings section."},
        {"quillo://app/open-debug-logs", "", AppControlAction::plain(Kind::open_debug_logs)},
        {"quillo://app/open-debug-logs?section=app", "Unsupported query key."},
        {long_ok, "Unsupported query key."},
        {long_ok + "x", "URL is too long."},
    };
    for (const auto& c : cases) {
        auto r = validate_deep_link(c.url);
        if (c.reason.empty()) {
            // ASSERT ends the test here, because the line after it reads a value that a refused
            // link would not have.
            ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().message;
            EXPECT_EQ(*r, *c.action) << c.url;
        } else {
            ASSERT_FALSE(r.has_value()) << c.url;
            EXPECT_EQ(r.error().message, c.reason) << c.url;
        }
    }
}

TEST(DeepLinkIntake, BatchLimitsAndStartupFlag) {
    {
        QueueFixture f;
        // The fields are the links examined, the links enqueued and whether an open action was
        // seen. An empty batch is no launch intent, so the flag stays false and the deferred show
        // can still happen.
        EXPECT_EQ(f.intake({}), (DeepLinkIntakeResult{0, 0, false}));
        EXPECT_FALSE(f.state.startup_launch_intent_is_handled());
        EXPECT_EQ(f.events, 0);
    }
    {
        QueueFixture f;
        testing::internal::CaptureStderr();
        // A refused link still settles the launch intent, although it queues nothing and wakes no
        // page.
        EXPECT_EQ(f.intake({"quillo://app/nope"}), (DeepLinkIntakeResult{1, 0, false}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Rejected Quillo deep link: Unsupported URL path.\n");
        EXPECT_TRUE(f.state.startup_launch_intent_is_handled());
        EXPECT_EQ(f.events, 0);
    }
    {
        QueueFixture f;
        std::vector<std::string> urls;
        // The eight even positions hold a link that is refused and the eight odd ones the same
        // valid link, of which only the first can be queued. That gives 16 examined and 1
        // enqueued.
        for (int i = 0; i < 16; ++i) urls.push_back(i % 2 ? "quillo://app/open-recordings" : "quillo://app/nope");
        urls.push_back("quillo://app/open-screenshots");  // the seventeenth is dropped without a line
        testing::internal::CaptureStderr();
        auto r = f.intake(urls);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, (DeepLinkIntakeResult{16, 1, true}));
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 8 + 7);  // 8 rejections, 7 duplicates
    }
}

TEST(DeepLinkIntake, DuplicatesWindowAndQueueLimit) {
    QueueFixture f;
    testing::internal::CaptureStderr();
    // A missing output and output=default share the key capture-area:Default, so the second link
    // is the duplicate. Copy and save have keys of their own, which leaves three.
    EXPECT_EQ(f.intake({"quillo://app/capture-area", "quillo://app/capture-area?output=default",
                        "quillo://app/capture-area?output=copy", "quillo://app/capture-area?output=save"})
                  .enqueued,
              3u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Ignored duplicate Quillo deep link.\n");
    // A link is a duplicate for 1,500 ms, end included: refused at 1,500, accepted at 1,501. The
    // refusal in between does not restart the window, or the last link would be refused as well.
    f.clock.advance(1'500ms);
    EXPECT_EQ(f.intake({"quillo://app/capture-area"}).enqueued, 0u);
    f.clock.advance(1ms);
    EXPECT_EQ(f.intake({"quillo://app/capture-area"}).enqueued, 1u);

    // Fill to 63 pending, one more fits, the next is refused; in flight counts too.
    QueueFixture g;
    auto distinct = [&](int i) {
        g.clock.advance(2'000ms);  // outside the duplicate window
        (void)i;
        return g.intake({"quillo://app/open-recordings"}).enqueued;
    };
    // The limit is 64 requests. This loop queues 63, the next call takes the last place, and the
    // one after it is refused with a line.
    for (int i = 0; i < 63; ++i) ASSERT_EQ(distinct(i), 1u);
    EXPECT_EQ(distinct(63), 1u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(distinct(64), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Rejected Quillo deep link: app-control queue is full.\n");
    ASSERT_TRUE(g.claim());  // 63 pending + 1 in flight: still full
    EXPECT_EQ(distinct(65), 0u);
    // Acknowledging is what frees a place: 63 pending and none in flight leave room for one more.
    ASSERT_TRUE(g.state.complete("deep-link-1").has_value());
    EXPECT_EQ(distinct(66), 1u);
}

TEST(DeepLinkIntake, WindowEffects) {
    {
        // open-settings shows the main window even as a duplicate; other kinds never do.
        QueueFixture f;
        f.intake({"quillo://app/open-settings"});
        EXPECT_EQ(f.main_window_shows, 0);  // the intake itself never shows
        // No time has passed since the first link, so this one is a duplicate and is not queued,
        // but the window is shown all the same.
        handle_opened_urls(f.state, f.windows, {"quillo://app/open-settings"});
        EXPECT_EQ(f.main_window_shows, 1);
        handle_opened_urls(f.state, f.windows, {"quillo://app/stop-recording", "quillo://app/capture-area"});
        EXPECT_EQ(f.main_window_shows, 1);
    }
    {
        // A duplicate start-recording still holds back window reopening, once per call.
        QueueFixture f;
        f.intake({"quillo://app/start-recording"});
        EXPECT_EQ(f.reopen_suppressions, 1);
        // Both links are of a kind that holds back reopening, yet the count rises by one only,
        // from 1 to 2. The stop-recording call after it leaves the count at 2.
        f.intake({"quillo://app/start-recording", "quillo://app/capture-history"});
        EXPECT_EQ(f.reopen_suppressions, 2);
        f.intake({"quillo://app/stop-recording"});
        EXPECT_EQ(f.reopen_suppressions, 2);
    }
}

TEST(AppControlRelaunchMarker, ContentsTable) {
    quillo::test::TempHome home;
    ManualClock clock;
    const std::uint64_t now = static_cast<std::uint64_t>(clock.unix_ms_now());
    struct C {
        std::string content;
        int answer;
    };
    // The first line is the time of writing in milliseconds; a plus sign, leading zeros and
    // surrounding white space are accepted, a minus sign is not. A later line main-window-visible
    // turns the answer from 1 to 2, and other text there is ignored. The marker is fresh below
    // 120,000 ms: 119,999 passes and 120,000 gives 0, while a time 60,000 ms ahead still passes.
    // The 20-digit case is 2 to the power of 64, one more than 64 bits can hold, and gives 0.
    const std::vector<C> cases = {
        {std::to_string(now), 1},
        {std::to_string(now) + "\nmain-window-visible", 2},
        {std::to_string(now) + "\n\nmain-window-visible", 2},
        {std::to_string(now - 119'999), 1},
        {std::to_string(now - 120'000), 0},
        {std::to_string(now + 60'000), 1},
        {"+" + std::to_string(now), 1},
        {"0000" + std::to_string(now), 1},
        {"-" + std::to_string(now), 0},
        {"+", 0},
        {"12a4", 0},
        {"main-window-visible", 0},
        {"", 0},
        {"18446744073709551616", 0},
        {" \t" + std::to_string(now) + "\r\n  main-window-visible\t\r", 2},
        {std::to_string(now) + "\r\nother", 1},
    };
    const auto dir = home.home() / "data";
    std::filesystem::create_directories(dir);
    for (const auto& c : cases) {
        // Binary mode keeps the line ends exactly as listed. The stream is a temporary, so it is
        // flushed and closed at the end of this statement, before the marker is read.
        std::ofstream(dir / kRelaunchMarkerName, std::ios::binary) << c.content;
        EXPECT_EQ(consume_updater_relaunch_marker(dir, clock), c.answer) << testing::PrintToString(c.content);
        EXPECT_FALSE(std::filesystem::exists(dir / kRelaunchMarkerName));  // deleted whatever it held
    }
    // Invalid UTF-8 is left in place and answers 0 at every start.
    std::ofstream(dir / kRelaunchMarkerName, std::ios::binary) << std::to_string(now) << "\n\xff";
    // The byte 0xFF does not occur in UTF-8, so the marker is refused as a whole although its
    // first line holds a fresh time.
    EXPECT_EQ(consume_updater_relaunch_marker(dir, clock), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / kRelaunchMarkerName));
    // The call above left the file in place, so it is removed by hand; otherwise the next check
    // would not run without a marker.
    std::filesystem::remove(dir / kRelaunchMarkerName);
    // No marker: 0, and nothing is created.
    EXPECT_EQ(consume_updater_relaunch_marker(dir, clock), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / kRelaunchMarkerName));
}

TEST(AppControlRelaunchMarker, WriteThenConsume) {
    quillo::test::TempHome home;
    ManualClock clock;
    ASSERT_TRUE(prepare_updater_relaunch(true, clock).has_value());
    ASSERT_TRUE(prepare_updater_relaunch(false, clock).has_value());  // the last one wins
    auto dir = paths::app_support_dir().value();
    std::ifstream in(dir / kRelaunchMarkerName);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // A hidden main window is recorded as the bare time, with no second line and no line end. It
    // also shows that the second write replaced the first instead of adding to it.
    EXPECT_EQ(content, std::to_string(clock.unix_ms_now()));
    EXPECT_EQ(consume_updater_relaunch_marker(clock), 1);

    ASSERT_TRUE(prepare_updater_relaunch(true, clock).has_value());
    EXPECT_EQ(consume_updater_relaunch_marker(clock), 2);

    // With both variables unset there is no folder for the marker. Writing reports this as an
    // error, while consuming answers 0 as if no marker existed, so a start is not stopped by it.
    home.set_env("HOME", std::nullopt);
    home.set_env("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(prepare_updater_relaunch(true, clock).error().message, "HOME is unavailable.");
    EXPECT_EQ(consume_updater_relaunch_marker(clock), 0);
}

}  // namespace
}  // namespace quillo::desktop::app_control
