// The informational switches: their text, and the real program answering them without a display
// and without touching a running instance's socket.
#include <gtest/gtest.h>

#include "app/command_line.h"
#include "support/program_runner.h"
#include "support/temp_home.h"

namespace quillo::desktop {
namespace {

TEST(CommandLine, OnlyWholeSwitchesAfterTheProgramPathCount) {
    struct Case {
        std::vector<std::string> args;
        const char* starts_with;  // nullptr: the application starts
    } cases[] = {
        {{"quillo-desktop", "--version"}, "quillo-desktop 0.5.200\n"},
        {{"quillo-desktop", "--help"}, "Usage: quillo-desktop"},
        {{"quillo-desktop", "quillo://app/capture", "--help"}, "Usage: quillo-desktop"},
        {{"quillo-desktop", "--version", "--help"}, "quillo-desktop 0.5.200\n"},
        {{"quillo-desktop"}, nullptr},
        {{"--help"}, nullptr},
        {{"quillo-desktop", "--help=1"}, nullptr},
        {{"quillo-desktop", "-h"}, nullptr},
        {{"quillo-desktop", "quillo://app/--help"}, nullptr},
    };
    for (const auto& c : cases) {
        auto text = command_line::informational_text(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        if (!c.starts_with) {
            EXPECT_FALSE(text.has_value());
        } else {
            ASSERT_TRUE(text.has_value());
            EXPECT_TRUE(text->starts_with(c.starts_with)) << *text;
        }
    }
}

TEST(CommandLine, TheProgramAnswersWithoutADisplayOrAHandOver) {
    test::TempHome home;
    for (const char* arg : {"--help", "--version"}) {
        test::RunOptions o;
        o.args = {arg};
        o.env.unset("DISPLAY");
        o.time_limit = std::chrono::milliseconds(10'000);
        auto r = test::run_app("quillo-desktop", o);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->exit_code(), 0) << arg << ": " << r->err;
        EXPECT_EQ(r->err, "") << arg;
        EXPECT_NE(r->out.find(arg == std::string("--help") ? "--version" : "0.5.200"), std::string::npos) << r->out;
    }
}

}  // namespace
}  // namespace quillo::desktop
