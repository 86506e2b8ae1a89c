// The record-click world of the recording runs: the real program (its pages in their end-to-end
// variant, which report where their buttons are) and the capture program in one application
// folder, a user signed in earlier whose key the program moves into a private keyring, and the
// product host routed to a loopback fake of the web API that answers the access check and takes
// the recording uploads. Helpers read the pages' reports and press their buttons with xdotool.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"
#include "support/desktop_session.h"
#include "support/fake_web_api.h"
#include "support/keyring_session.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace quillo::test {

class RecordClickWorld;

struct RecordClickOptions {
    // The program with the end-to-end pages; linked into the world's own application folder beside
    // the built capture program.
    std::filesystem::path pages_program;
    // The product web origin's host, which the fake answers for ("quillo.app").
    std::string product_host;
    std::string product_origin;
    // Everything goes below this folder (a TempHome's).
    std::filesystem::path root;
    // Stored as the recorder settings before the program starts.
    nlohmann::json recorder_settings = nlohmann::json::object();
    // Set in the program's environment besides the route to the fake.
    std::vector<std::pair<std::string, std::string>> env;
    // Further keys stored in the pages' local storage with the signed-in user.
    std::map<std::string, std::string> local_storage;
    // Run after the first run made the pages' storage and before the program starts again: where a
    // test places its takes or scripts the fake.
    std::function<Status(RecordClickWorld&)> before_start;
};

struct PagePoint {
    int x = 0, y = 0;
    bool enabled = false;
};

struct PageArea {
    int x = 0, y = 0, width = 0, height = 0;
};

class RecordClickWorld {
public:
    static Result<std::unique_ptr<RecordClickWorld>> start(const VirtualDisplay& display, RecordClickOptions options);
    ~RecordClickWorld();

    DesktopSession& desktop() { return *session_; }
    FakeWebApi& api() { return *api_; }
    const std::string& key() const { return key_; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path recordings() const { return home_ / ".local/share/Quillo/Recordings"; }

    // The latest report of the window with this label whose text begins with prefix ("controls:",
    // "bubble:"), as JSON; none before its first.
    std::optional<nlohmann::json> report(std::string_view label, std::string_view prefix);
    std::optional<nlohmann::json> controls(std::string_view label) { return report(label, "controls:"); }
    // Waits until the latest report of the window satisfies want; the last report seen (null when
    // none came), and an error naming the window when want never held.
    Result<nlohmann::json> wait_report(std::string_view label, std::string_view prefix,
                                       const std::function<bool(const nlohmann::json&)>& want,
                                       std::chrono::milliseconds limit);
    Result<nlohmann::json> wait_controls(std::string_view label, const std::function<bool(const nlohmann::json&)>& want,
                                         std::chrono::milliseconds limit) {
        return wait_report(label, "controls:", want, limit);
    }
    // Seconds of the "m:ss" time of an overlay report; -1 when it shows none.
    static int overlay_seconds(const nlohmann::json& report);
    // From a ready recorder bar to a recording that the overlay shows running: "Start recording",
    // then the overlay's report once its time shows at least min_seconds.
    Result<nlohmann::json> start_recording(int min_seconds, std::chrono::milliseconds limit = std::chrono::seconds{90});
    // The take folder of the one recording made so far.
    Result<std::filesystem::path> only_take() const;
    // "Stop recording" on the overlay, then the take finalized here and its upload completed at the
    // fake.
    Status stop_and_finish(const std::filesystem::path& take, std::chrono::milliseconds limit = std::chrono::seconds{120});
    // A button of a report by its name (aria-label or text).
    static std::optional<PagePoint> button(const nlohmann::json& report, std::string_view name);

    // Presses the primary button at a point of the window with this title.
    Status click(std::string_view title, PagePoint at);
    // From the main window to a recorder bar that can start: the navigation bar's record button,
    // then "Full screen" on the recording picker, or with an area (screen pixels) that area
    // dragged on the picker and "Use selected area".
    Status open_recorder_bar(std::chrono::milliseconds limit = std::chrono::seconds{90},
                             std::optional<PageArea> area = std::nullopt);
    // Presses the named button of the window (label and title) where its page last reported it,
    // again while done() does not hold within a few seconds (a click that comes while a window is
    // still being mapped or stacked is lost).
    Status press(std::string_view label, std::string_view title, std::string_view name,
                 const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{60});
    // Presses "Start recording" on a ready recorder bar until the page has received the click; the
    // moment it did (Unix ms, the page's clock), later than `after`.
    Result<double> press_start(double after, std::chrono::milliseconds limit = std::chrono::seconds{60});

private:
    RecordClickWorld(const VirtualDisplay& display) : display_(display) {}
    const VirtualDisplay& display_;
    std::filesystem::path home_;
    std::string key_ = "qk_e2e_record_click_key_7Hq2";
    std::unique_ptr<KeyringSession> keyring_;
    std::unique_ptr<FakeWebApi> api_;
    std::unique_ptr<DesktopSession> session_;
};

struct RecordClickStageOptions {
    // The build's product web origin, which the fake answers for.
    std::string product_origin;
    // Started before the program: the capture frame shows only where a compositor blends it.
    bool compositor = false;
    // Stored over the signed-in user's keys ({"access_key", ""} leaves the user signed out).
    std::map<std::string, std::string> local_storage;
};

// What most recording runs start from: a 1280 x 720 test display with a window manager and a tray
// host, a temporary home, and on them the record-click world of the end-to-end pages with system
// audio off.
class RecordClickStage {
public:
    // Why this build has no stage (a program not built), for a skip; none when it has.
    static std::optional<std::string> unavailable();
    static Result<std::unique_ptr<RecordClickStage>> start(const RecordClickStageOptions& options);

    VirtualDisplay& display() { return *display_; }
    TempHome& home() { return *home_; }
    RecordClickWorld& world() { return *world_; }

private:
    RecordClickStage() = default;
    // In this order, so that the world goes first.
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<RecordClickWorld> world_;
};

}  // namespace quillo::test
