// The desktop programs start without the libraries that only later work needs: the dynamic
// loader's own account of a start (--version, which returns right after main() begins) names
// none of them, and it searches no folder of the program's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/program_runner.h"

namespace quillo::desktop {
namespace {

TEST(LazyLibraries, TheDesktopProgramsStartWithoutTheLibrariesTheyLoadOnFirstUse) {
    const std::filesystem::path programs[] = {test::app_program("quillo-desktop"), test::pages_e2e_desktop()};
    const char* deferred[] = {"libopenblas.so", "libdnnl.so", "libgomp.so", "libcurl.so", "libpulse.so", "libsodium.so"};
    for (const auto& program : programs) {
        SCOPED_TRACE(program.string());
        if (!std::filesystem::exists(program)) {
            ADD_FAILURE() << "not built";
            continue;
        }
        test::RunOptions options;
        options.args = {"--version"};
        options.env.set("LD_DEBUG", "libs");
        auto run = test::run_program(program, options);
        ASSERT_TRUE(run.has_value()) << run.error().message;
        ASSERT_EQ(run->exit_code(), 0) << run->err;
        // Every library the loader starts is named on a "calling init:" line.
        ASSERT_NE(run->err.find("calling init: "), std::string::npos) << run->err.substr(0, 2000);
        ASSERT_NE(run->err.find("libwebkit2gtk"), std::string::npos);
        for (const char* name : deferred) {
            EXPECT_EQ(run->err.find(name), std::string::npos) << name << " is loaded at start";
        }
        std::istringstream lines(run->err);
        for (std::string line; std::getline(lines, line);) {
            const bool own_path = line.find("RPATH from file ") != std::string::npos;  // RUNPATH too
            EXPECT_FALSE(own_path && line.ends_with("/" + program.filename().string() + ")")) << line;
        }
    }
}

}  // namespace
}  // namespace quillo::desktop
