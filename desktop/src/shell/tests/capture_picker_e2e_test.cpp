// The capture picker in the real program: the region shortcut opens the one-shot picker, a drag
// on its page finishes the selection natively, and the capture lands in Screenshots/Temporary
// with the dragged size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace quillo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Size {
    std::uint32_t width = 0, height = 0;
};

// The size in a PNG's header; none for anything else.
std::optional<Size> png_size(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    unsigned char h[24] = {};
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
    if (h[0] != 0x89 || h[1] != 'P' || h[2] != 'N' || h[3] != 'G') return std::nullopt;
    auto be = [&](int at) {
        return std::uint32_t(h[at]) << 24 | std::uint32_t(h[at + 1]) << 16 | std::uint32_t(h[at + 2]) << 8 | h[at + 3];
    };
    return Size{be(16), be(20)};
}

TEST(CapturePickerEndToEnd, ARegionDraggedOnThePickerIsCapturedWithItsSize) {
    const auto program = test::app_program("quillo-desktop");
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
    if (!fs::exists(test::app_program("quillo-screenshot"))) GTEST_SKIP() << "the capture program is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const auto user = home.home() / "user";

    auto session = test::DesktopSession::start(**display, {.program = program, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE((*session)->wait_for_page("main", 40s));

    // The region shortcut; the picker's page starts the first time it is shown.
    bool shown = false;
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
        auto key = (*display)->run_client("xdotool", {"key", "ctrl+shift+4"});
        ASSERT_TRUE(key && key->status.success());
        shown = (*session)->wait_for_page("capture-picker", 3s).has_value();
    }
    ASSERT_TRUE(shown) << (*session)->err();
    // Give the page a moment to take the session and the first pointer motion.
    std::this_thread::sleep_for(800ms);

    constexpr int x0 = 120, y0 = 90, width = 240, height = 130;
    // A page that has not taken its session yet ignores the drag (the picker stays up): drag again.
    bool arrived = false;
    for (int attempt = 0; attempt < 3 && !arrived; ++attempt) {
        auto drag = (*display)->run_client(
            "xdotool", {"mousemove", std::to_string(x0), std::to_string(y0), "sleep", "0.1", "mousedown", "1", "sleep",
                        "0.05", "mousemove", std::to_string(x0 + width / 2), std::to_string(y0 + height / 2), "sleep",
                        "0.05", "mousemove", std::to_string(x0 + width), std::to_string(y0 + height), "sleep", "0.05",
                        "mouseup", "1"});
        ASSERT_TRUE(drag && drag->status.success());
        arrived = (*session)->wait_for_line("Quillo screenshot: picker finish arrived", 5s);
    }
    ASSERT_TRUE(arrived) << (*session)->err();

    std::vector<fs::path> pngs;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         pngs.empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        pngs = test::temporary_screenshots(user);
    }
    ASSERT_EQ(pngs.size(), 1u) << (*session)->err();
    // The file is complete once the capture program's answer was checked against it.
    std::optional<Size> size;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        size = png_size(pngs[0]);
        if (size && (*session)->err().find("exited") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(size) << pngs[0];
    // The drag's end point is the last pixel inside or the first outside, by a pixel at most.
    EXPECT_NEAR(size->width, width, 1) << (*session)->err();
    EXPECT_NEAR(size->height, height, 1) << (*session)->err();
    EXPECT_TRUE((*session)->stop());
}

}  // namespace
}  // namespace quillo::shell
