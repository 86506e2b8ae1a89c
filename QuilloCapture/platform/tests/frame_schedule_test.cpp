// The frame stream's schedule, run against a manual clock: ten seconds at 30 fps, a frame's
// work and the sleep's late wake-up taking their time, and stalls of different lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/x11/X11FrameStream.h"

namespace quillo::capture::x11 {
namespace {

using namespace std::chrono_literals;

constexpr Duration kPeriod = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / 30));

struct ScheduleCase {
    std::string name;
    Duration work;       // of every frame
    Duration lateWake;   // the sleep ends this much after the due time
    int stallAtFrame;    // that frame takes stall longer; -1: none
    Duration stall;
    int frames;          // begun in 300 periods
    int missed;          // due times passed by without a frame
    Duration shortestGap;
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class FrameScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(FrameScheduleTest, FramesKeepTheRateAndAStallIsNotMadeUpInABurst) {
    const ScheduleCase& c = GetParam();
    ManualClock clock;
    const MonoTime start = clock.now();
    const MonoTime end = start + 300 * kPeriod;
    FrameSchedule schedule(start, kPeriod);
    std::vector<MonoTime> starts;
    std::int64_t missed = 0;
    while (clock.now() < end) {
        missed += schedule.begin(clock.now());
        starts.push_back(clock.now());
        clock.advance(c.work + (static_cast<int>(starts.size()) - 1 == c.stallAtFrame ? c.stall : 0ns));
        const MonoTime due = schedule.next();
        if (due > clock.now()) clock.advance(due - clock.now() + c.lateWake);
    }
    EXPECT_EQ(static_cast<int>(starts.size()), c.frames);
    EXPECT_EQ(missed, c.missed);
    Duration shortest = 10s;
    for (std::size_t i = 1; i < starts.size(); ++i) shortest = std::min<Duration>(shortest, starts[i] - starts[i - 1]);
    EXPECT_GE(shortest, c.shortestGap);
    // Each frame stands for a due time of its own (none twice: no burst), and once the stall is
    // over the frames are back on their due times.
    std::set<std::int64_t> dueTimes;
    for (MonoTime t : starts) EXPECT_TRUE(dueTimes.insert((t - start) / kPeriod).second);
    EXPECT_EQ((starts.back() - start) % kPeriod, c.lateWake);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameScheduleTest,
    ::testing::Values(ScheduleCase{"OnTime", 5ms, 0ns, -1, 0ns, 300, 0, kPeriod - 1us},
                      // Every wake-up 3 ms late: the rate holds (a sleep of a period after each
                      // frame's work would give 275).
                      ScheduleCase{"LateWakeUps", 5ms, 3ms, -1, 0ns, 300, 0, kPeriod - 1us},
                      // A frame that takes 45 ms loses nothing: the next one comes sooner.
                      ScheduleCase{"LateByLessThanAFrame", 5ms, 0ns, 30, 40ms, 300, 0, 2 * kPeriod - 45ms - 1us},
                      // 75 ms: the frame after it begins past its due time but before the next
                      // one, so it is taken at once, and only the due time the stall covered
                      // whole is lost.
                      ScheduleCase{"LateByMoreThanAFrame", 5ms, 0ns, 30, 70ms, 299, 1, 3 * kPeriod - 75ms - 1us},
                      // Half a second lost: 14 due times get no frame, and none come in a burst.
                      ScheduleCase{"AStall", 5ms, 0ns, 30, 500ms, 286, 14, 16 * kPeriod - 505ms - 1us}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillo::capture::x11
