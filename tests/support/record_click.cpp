/*
 * Builds a whole desktop scene and drives it with real clicks. The programs are placed in a
 * scratch folder beside a private keyring and a fake web service; the desktop program runs once to
 * create its local storage, which is then rewritten to hold a signed-in user, and runs again for
 * the test. After that the methods share one cycle: read the newest page report from the program's
 * standard error, take a button's position from it, click there, and repeat until a later report
 * or window state shows the effect. RecordClickStage puts a display and a temporary home around
 * such a world.
 */
#include "support/record_click.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "quillo/common/sha256.h"
#include "quillo/common/test_hooks.h"
#include "quillo/common/url.h"
#include "support/program_runner.h"
#include "support/wait.h"
#include "support/web_storage.h"

namespace quillo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::string_view kAccessCheckPath = "/api/auth/access-key/check";

// A hard link where the folders share a file system (the programs are large), else a copy: the
// capture program accepts only the quillo-desktop of its own folder as its parent.
Status place(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    // Linking fails across file systems and also when the target already exists. The copy
    // overwrites ec, so the check after it speaks of the copy alone.
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("could not place {} at {}: {}", from.string(), to.string(), ec.message());
    return {};
}

// The text after "label=<prefix>" of the last report line of that window.
std::optional<std::string> last_report(const std::string& err, std::string_view label, std::string_view prefix) {
    // Searching from the end finds the newest report. For the prefix "navigation:", a line ending
    // in "label=navigation:record=on@10,20" yields "record=on@10,20". When the newest line is
    // still incomplete the answer is nothing, not an older report, so a caller polls again instead
    // of acting on stale positions.
    const std::string needle = fmt::format("Quillo shell: page ready window={} label={}", label, prefix);
    const size_t at = err.rfind(needle);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + needle.size();
    const size_t end = err.find('\n', from);
    if (end == std::string::npos) return std::nullopt;  // not complete yet
    return err.substr(from, end - from);
}

// "on@120,48" gives an enabled point at 120,48; another word of up to three letters, such as
// "off", gives a disabled one. The width of 3 leaves room for the terminator in state. Text after
// the second number is ignored, so the point may be followed by more fields. The view is copied
// because sscanf needs a terminated string.
std::optional<PagePoint> parse_point(std::string_view text) {
    PagePoint p;
    char state[4] = {};
    if (std::sscanf(std::string(text).c_str(), "%3[a-z]@%d,%d", state, &p.x, &p.y) != 3) return std::nullopt;
    p.enabled = std::string_view(state) == "on";
    return p;
}

}  // namespace

// This body runs before the members are destroyed, so the desktop program stops while the fake
// service and the keyring are still there. session_ is empty when start failed before its last
// launch.
RecordClickWorld::~RecordClickWorld() {
    if (session_) (void)session_->stop();
}

Result<std::unique_ptr<RecordClickWorld>> RecordClickWorld::start(const VirtualDisplay& display, RecordClickOptions o) {
    std::unique_ptr<RecordClickWorld> w(new RecordClickWorld(display));
    w->home_ = o.root / "user";
    const fs::path app = o.root / "app";
    fs::create_directories(app);
    TRY(place(o.pages_program, app / "quillo-desktop"));
    for (const char* name : {"quillo-capture", "quillo-capture-media.so", "quillo-screenshot", "quillo-proxy-pac"})
        TRY(place(app_program(name), app / name));
    // The test build's marker, so both programs take the loopback route to the fake.
    const std::string marker(test_hooks::kMarkerName);
    TRY(place(app_program(marker), app / marker));

    w->keyring_ = TRY(KeyringSession::start(o.root / "keyring"));
    // Needed before the first launch, because the environment built below carries this service's
    // CA file and address.
    w->api_ = TRY(FakeWebApi::start(o.product_host));
    w->api_->script("POST", std::string(kAccessCheckPath), {{200, FakeWebApi::access_check_body()}});
    w->api_->serve_recording_uploads();

    // The recording's web page opens in "the browser": the https handler of the home, a stand-in
    // that notes the address.
    const fs::path browser = o.root / "browser";
    // The script appends its first argument to opened.txt, one address to a line. The stream is a
    // temporary, so the file is written and closed by the end of the statement, before it is made
    // executable.
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (o.root / "opened.txt").string() << "\"\n";
    fs::permissions(browser, fs::perms::owner_all);
    // An ofstream creates no folders and would fail silently below, so these must come first.
    fs::create_directories(w->home_ / ".local/share/applications");
    fs::create_directories(w->home_ / ".config");
    // The two files work as a pair: this entry declares that the script handles web addresses, and
    // mimeapps.list names the entry by its file name as the default. Renaming one means changing
    // the other.
    std::ofstream(w->home_ / ".local/share/applications/quillo-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(w->home_ / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=quillo-test-browser.desktop\n"
           "x-scheme-handler/http=quillo-test-browser.desktop\n";
    std::vector<std::pair<std::string, std::string>> env = {
        {"QUILLO_TEST_API_CA", w->api_->ca_file().string()},
        {"QUILLO_TEST_API_CONNECT_TO", w->api_->connect_to()},
    };
    env.insert(env.end(), o.env.begin(), o.env.end());

    // A first run makes the pages' local storage (the main page stores its active page at once).
    fs::path storage;
    {
        auto first = TRY(DesktopSession::start(display, {.program = app / "quillo-desktop", .home = w->home_, .env = env}));
        TRY(first->wait_for_page("main", 60s));
        // The page being ready does not mean its storage is on disk yet, so the home is searched
        // until the key turns up. The search also yields the storage path that is written to
        // below.
        const bool stored = wait_until(
            [&] {
                auto found = local_storage_holding(w->home_, "quillo.active-page");
                if (found) storage = *found;
                return found.has_value();
            },
            40s, 200ms);
        // Stopped before the storage is rewritten, so the program cannot hold or change those
        // files at the same time; it is stopped before the failure return as well.
        TRY(first->stop());
        if (!stored) return fail("the main page stored nothing under {}", w->home_.string());
    }
    // What a user signed in earlier left: a key of the version before the keyring (which the page
    // moves into it at start) and the user the web service named for it.
    const std::string reference = "native-v1:" + sha256::hex(w->key_);
    // The scope joins the product origin and the hash of the key with a newline. The same key_ is
    // stored as access_key below, so the two entries must change together.
    const json signed_in = {
        {"scope", o.product_origin + "\n" + reference},
        {"user", {{"email", "ada@example.com"}, {"id", "user_1"}, {"name", "Ada"}, {"imageUrl", nullptr}}}};
    std::vector<std::pair<std::string, std::string>> stored = {{"access_key", w->key_},
                                                 {"quillo.auth-user", signed_in.dump()},
                                                 {"quillo.active-page", "recordings"},
                                                 {"quillo.recorder-settings", o.recorder_settings.dump()}};
    stored.insert(stored.end(), o.local_storage.begin(), o.local_storage.end());
    TRY(write_local_storage(storage, stored));
    // The hook sees the finished storage but no running program: session_ is still empty, so it
    // must not call report(), press() or others that read the session.
    if (o.before_start) TRY(o.before_start(*w));
    w->session_ = TRY(DesktopSession::start(display, {.program = app / "quillo-desktop", .home = w->home_, .env = env}));
    TRY(w->session_->wait_for_page("main", 60s));
    return w;
}

// Reads for 20 ms first, so that output waiting in the pipe counts. Parsing does not throw: a
// missing, incomplete or malformed newest report gives nothing, which callers treat as "not yet".
std::optional<json> RecordClickWorld::report(std::string_view label, std::string_view prefix) {
    session_->read_for(20ms);
    auto text = last_report(session_->err(), label, prefix);
    if (!text) return std::nullopt;
    json report = json::parse(*text, nullptr, false);
    if (report.is_discarded()) return std::nullopt;
    return report;
}

// last is set before want is asked, so on success it is the very report that was accepted, and on
// failure the message shows the newest one seen, or null when none came.
Result<json> RecordClickWorld::wait_report(std::string_view label, std::string_view prefix,
                                           const std::function<bool(const json&)>& want, std::chrono::milliseconds limit) {
    json last;
    const bool held = wait_until(
        [&] {
            auto r = report(label, prefix);
            if (r) last = *r;
            return r && want(*r);
        },
        limit, 50ms);
    if (!held) return fail("window {} never reported what was awaited; last report: {}", label, last.dump());
    return last;
}

// "1:05" gives 1 * 60 + 5 = 65. A missing timer, one that is not a string, or a shape like "1:5"
// gives -1, which is below a minimum of zero or more and so reads as not started.
int RecordClickWorld::overlay_seconds(const json& report) {
    if (!report.contains("timer") || !report["timer"].is_string()) return -1;
    std::smatch m;
    // A named copy, because the match results point into the string they were made from.
    const std::string t = report["timer"];
    static const std::regex time(R"(^(\d+):(\d\d)$)");
    if (!std::regex_match(t, m, time)) return -1;
    return std::stoi(m[1]) * 60 + std::stoi(m[2]);
}

// Passing 0 accepts the first click time above zero; to record again in the same session, call
// press_start with the earlier time instead. The limit applies to the press and to the overlay
// separately, so the call can take about twice as long.
Result<json> RecordClickWorld::start_recording(int min_seconds, std::chrono::milliseconds limit) {
    TRY(press_start(0, limit));
    return wait_controls(
        "recording-overlay",
        [&](const json& r) { return r.value("status", "") == "recording" && overlay_seconds(r) >= min_seconds; }, limit);
}

// A folder that is missing or cannot be opened counts as empty and is reported as 0 takes.
Result<fs::path> RecordClickWorld::only_take() const {
    std::vector<fs::path> takes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recordings(), ec)) takes.push_back(e.path());
    if (takes.size() != 1) return fail("{} takes under {}", takes.size(), recordings().string());
    return takes[0];
}

// The press has worked once the overlay reports a status other than "recording"; having no report
// does not count. The take is finished only when its manifest exists and its upload job says
// "completed".
Status RecordClickWorld::stop_and_finish(const fs::path& take, std::chrono::milliseconds limit) {
    TRY(press("recording-overlay", "Quillo Recording Overlay", "Stop recording", [&] {
        auto r = controls("recording-overlay");
        return r && r->value("status", "") != "recording";
    }));
    // A job file that is absent or half written does not parse and gives an empty state, so the
    // wait below goes on.
    auto upload_state = [&] {
        std::ifstream in(take / "upload-job.json");
        const json job = json::parse(in, nullptr, false);
        return job.is_object() ? job.value("state", "") : std::string();
    };
    const bool finished = wait_until(
        [&] { return fs::exists(take / "manifest.json") && upload_state() == "completed"; }, limit, 200ms);
    if (!finished) return fail("the take {} was not finalized and uploaded; output:\n{}", take.string(), session_->err());
    return {};
}

// Buttons are listed by name with their point as text, as in "on@640,30". The contains checks come
// first because reading an absent key of a const json object is undefined behaviour. A value that
// is not a string or does not parse gives nothing.
std::optional<PagePoint> RecordClickWorld::button(const json& report, std::string_view name) {
    if (!report.contains("buttons") || !report["buttons"].contains(name)) return std::nullopt;
    const auto& v = report["buttons"][std::string(name)];
    return v.is_string() ? parse_point(v.get<std::string>()) : std::nullopt;
}

// Success means that the click was sent, not that the page took it; callers look for the effect in
// later reports.
Status RecordClickWorld::click(std::string_view title, PagePoint at) {
    const unsigned long window = TRY(session_->window(title, 20s));
    // Short: the callers press again while what they wait for has not come.
    return display_.click(window, at.x, at.y, 1, 3s);
}

// Works in two phases under one limit: press the record button until the picker is mapped, then
// work through the picker. Each pass of the second loop looks at fresh reports and takes the one
// step that fits. The order of its branches matters: finished comes first, then "Use selected
// area", so that a selection already made is used, not made again, and only then drawing the area
// or "Full screen".
Status RecordClickWorld::open_recorder_bar(std::chrono::milliseconds limit, std::optional<PageArea> area) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string lost = "none";  // why the last press could not be made
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    // The window is found before it is shown and then followed by its id; being mapped is what
    // tells that the picker is open.
    const unsigned long picker = TRY(session_->window("Quillo Capture Picker", 30s));
    // A failed query counts as not mapped, so the loops try again.
    auto mapped = [&](unsigned long w) {
        auto m = display_.is_mapped(w);
        return m && *m;
    };
    // The navigation bar's record button, where the main page says it is, until the picker shows
    // (a click that comes before the page takes it is lost).
    while (!mapped(picker)) {
        if (left() <= 0ms) return fail("the record button showed no picker (last lost press: {}); output:\n{}", lost, session_->err());
        // This read also paces the loop, since the continue below has no sleep of its own.
        session_->read_for(50ms);
        auto nav = last_report(session_->err(), "main", "navigation:");
        const auto at = nav ? nav->find("record=") : std::string::npos;
        // Skips the seven characters of "record=": from "record=on@10,20" the parser gets
        // "on@10,20".
        auto record = at == std::string::npos ? std::nullopt : parse_point(std::string_view(*nav).substr(at + 7));
        if (!record || !record->enabled) continue;
        if (auto c = click("Quillo", *record); !c) lost = c.error().message;
        (void)wait_until([&] { return mapped(picker); }, 5s, 50ms);
    }
    // "Full screen" on the picker's mode bar selects the whole display, "Use selected area" takes
    // it; the recorder bar comes up ready.
    auto ready = [](const json& r) {
        auto start = button(r, "Start recording");
        // A hidden page reports the places of its last layout, off the window.
        return r.value("status", "") == "idle" && start && start->enabled && start->x > 0 && start->y > 0;
    };
    while (true) {
        if (left() <= 0ms) return fail("the picker's Full screen brought no recorder bar (last lost press: {}); output:\n{}", lost, session_->err());
        auto bar = controls("recorder");
        // A ready report alone is not enough: the recorder window must be mapped and the picker
        // gone, or the next click could land on the picker.
        if (bar && ready(*bar)) {
            auto recorder = TRY(session_->window("Quillo Recorder", 5s));
            if (mapped(recorder) && !mapped(picker)) return {};
        }
        auto shown = controls("capture-picker");
        auto use = shown ? button(*shown, "Use selected area") : std::nullopt;
        auto full = shown ? button(*shown, "Full screen") : std::nullopt;
        if (use && use->enabled && mapped(picker)) {
            if (auto c = click("Quillo Capture Picker", *use); !c) lost = c.error().message;
            (void)wait_until([&] { return !mapped(picker); }, 5s, 50ms);
        } else if (area && full && full->enabled && mapped(picker)) {
            // Drawn in steps, as a hand draws it; the page offers its button once it has the area.
            const int x1 = area->x + area->width, y1 = area->y + area->height;
            // The pointer moves in screen coordinates through the middle of the area: x 100, y 80,
            // width 400 and height 300 go from 100,80 over 300,230 to 500,380. Unlike a lost
            // click, a failing xdotool ends the call.
            auto drag = TRY(display_.run_client(
                "xdotool", {"mousemove", std::to_string(area->x), std::to_string(area->y), "sleep", "0.1", "mousedown",
                            "1", "sleep", "0.05", "mousemove", std::to_string((area->x + x1) / 2),
                            std::to_string((area->y + y1) / 2), "sleep", "0.05", "mousemove", std::to_string(x1),
                            std::to_string(y1), "sleep", "0.05", "mouseup", "1"}));
            if (!drag.status.success()) return fail("xdotool failed: {}", drag.err);
            (void)wait_until([&] { return controls("capture-picker") != shown; }, 5s, 50ms);
        } else if (full && full->enabled && mapped(picker)) {
            if (auto c = click("Quillo Capture Picker", *full); !c) lost = c.error().message;
            (void)wait_until([&] { return controls("capture-picker") != shown; }, 5s, 50ms);
        } else {
            std::this_thread::sleep_for(100ms);
        }
    }
}

// done is asked before each click, so a press that has already taken effect is not repeated. If it
// stays false for 3 s after a click, a button that is still offered is clicked again; done must
// therefore turn true soon after the first click when a second one would do harm.
Status RecordClickWorld::press(std::string_view label, std::string_view title, std::string_view name,
                               const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string lost = "none";
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return {};
        auto report = controls(label);
        auto at = report ? button(*report, name) : std::nullopt;
        if (!at || !at->enabled || at->x <= 0 || at->y <= 0) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        if (auto c = click(title, *at); !c) lost = c.error().message;
        (void)wait_until(done, 3s, 50ms);
    }
    // The last wait may have run past the deadline, so its outcome is looked at once more before
    // failing.
    if (done()) return {};
    return fail("pressing {} on {} did not take (last lost press: {}); last report: {}", name, label, lost,
                controls(label).value_or(json()).dump());
}

// The proof of a click is the time the page itself reports in startClickAt, which must be later
// than after. With after at 0, a report of 1500 is returned as 1500; a second call given 1500
// ignores that old report and clicks until a larger time appears.
Result<double> RecordClickWorld::press_start(double after, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string lost = "none";
    auto clicked = [&](const json& r) {
        return r.contains("startClickAt") && r.at("startClickAt").is_number() && r.at("startClickAt").get<double>() > after;
    };
    while (std::chrono::steady_clock::now() < deadline) {
        auto bar = controls("recorder");
        if (bar && clicked(*bar)) return bar->at("startClickAt").get<double>();
        auto start = bar ? button(*bar, "Start recording") : std::nullopt;
        if (!start || !start->enabled || start->x <= 0 || start->y <= 0) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        // A click that comes while the window is still being mapped or stacked is lost: again.
        if (auto c = click("Quillo Recorder", *start); !c) lost = c.error().message;
        (void)wait_until(
            [&] {
                auto r = controls("recorder");
                return r && clicked(*r);
            },
            3s, 50ms);
    }
    return fail("the recorder bar never received the start click (last lost press: {}); last report: {}", lost,
                controls("recorder").value_or(json()).dump());
}

// Gives the reason as text, or nothing when both programs are there. The other files are not
// looked at here; if one is missing, start fails when it places them.
std::optional<std::string> RecordClickStage::unavailable() {
    if (!fs::exists(pages_e2e_desktop())) return pages_e2e_desktop().string() + " is not built";
    if (!fs::exists(app_program("quillo-capture"))) return "the capture program is not built";
    return std::nullopt;
}

// The display and the home come first because the world is built on both.
Result<std::unique_ptr<RecordClickStage>> RecordClickStage::start(const RecordClickStageOptions& options) {
    std::unique_ptr<RecordClickStage> stage(new RecordClickStage());
    stage->display_ = TRY(VirtualDisplay::start({.width = 1280, .height = 720, .window_manager = true, .tray_host = true}));
    if (options.compositor) TRY(stage->display_->start_compositor());
    stage->home_ = std::make_unique<TempHome>();
    auto origin = url::parse(options.product_origin);
    // The fake service gets the host name alone, without scheme or port, while the stored sign-in
    // carries the origin as given.
    if (!origin) return fail("the product origin {} does not parse", options.product_origin);
    stage->world_ = TRY(RecordClickWorld::start(*stage->display_, {.pages_program = pages_e2e_desktop(),
                                                                   .product_host = origin->hostname(),
                                                                   .product_origin = options.product_origin,
                                                                   .root = stage->home_->home(),
                                                                   .recorder_settings = {{"includeSystemAudio", false}},
                                                                   .local_storage = options.local_storage}));
    return stage;
}

}  // namespace quillo::test
