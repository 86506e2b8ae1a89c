/*
 * Runs small shell scripts through the program runner to check what a child process receives, what
 * comes back from it and how it is ended when it runs too long. The last test covers how
 * application programs are located and how a missing one is reported.
 */
#include "support/program_runner.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace quillo::test {
namespace {
using namespace std::chrono_literals;

TEST(ProgramRunner, PassesArgumentsInputAndEnvironmentAndCollectsBothStreams) {
    TempHome home;
    RunOptions options;
    // After -c and the script, sh takes the next argument as $0, so "zero" is not lost. printf
    // repeats its format for each value, which puts a bar after all four, and cat then copies the
    // input, zero byte included.
    options.args = {"-c", R"(printf '%s|' "$0" "$1" "$HOME" "$QUILLO_PROBE"; cat; printf 'oops' >&2; exit 3)",
                    "zero", "argument with spaces"};
    options.stdin_bytes = std::string("in\0put", 6);
    options.env.set("QUILLO_PROBE", "value");
    auto result = run_program("/bin/sh", options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code(), 3);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->out, "zero|argument with spaces|" + home.home().string() + "|value|" + std::string("in\0put", 6));
    EXPECT_EQ(result->err, "oops");
}

TEST(ProgramRunner, WithoutInputTheChildReadsEndOfFile) {
    RunOptions options;
    // cat returns only at end of file. If the child's input were left open, it would block until
    // the 5 s limit and "done" would not appear.
    options.args = {"-c", "cat; echo done"};
    options.time_limit = 5s;
    auto result = run_program("/bin/sh", options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code(), 0);
    EXPECT_EQ(result->out, "done\n");
}

TEST(ProgramRunner, EndsAProgramThatOutlivesItsLimit) {
    RunOptions options;
    // An ignored signal stays ignored across exec, so neither the shell nor sleep reacts to
    // SIGTERM and a stronger signal is needed. The 20 s bound below is well short of the 30 s
    // sleep.
    options.args = {"-c", "trap '' TERM; sleep 30"};
    options.time_limit = 200ms;
    options.kill_grace = 100ms;
    auto started = std::chrono::steady_clock::now();
    auto result = run_program("/bin/sh", options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->timed_out);
    EXPECT_TRUE(result->status.signaled());
    // A program ended by a signal has no exit code of its own and reports -1.
    EXPECT_EQ(result->exit_code(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(ProgramRunner, FindsTheApplicationFolderAndReportsMissingPrograms) {
    TempHome home;
    home.set_env("QUILLO_APP_DIR", home.home().string());
    EXPECT_EQ(app_dir(), home.home());
    EXPECT_EQ(app_program("quillo-capture"), home.home() / "quillo-capture");

    auto missing = run_app("quillo-capture");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("quillo-capture is not built"), std::string::npos)
        << missing.error().message;

    auto unstartable = run_program(home.home() / "no-such-program");
    EXPECT_FALSE(unstartable);

    // With the variable unset, the folder falls back to the path compiled in through the macro of
    // the same name.
    home.set_env("QUILLO_APP_DIR", std::nullopt);
    EXPECT_EQ(app_dir(), std::filesystem::path(QUILLO_APP_DIR));
}

}  // namespace
}  // namespace quillo::test
