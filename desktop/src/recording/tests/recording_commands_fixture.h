// The recording commands' world: a headless shell with the recording states, a chosen
// target, and in the capture program's place either the real one (through the capture tests'
// stand-in parent) or a small script. Its helpers call commands as a page does and read back the
// status and the events the pages heard.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "commands/command_table.h"
#include "quillo/common/json.h"
#include "quillo/common/paths.h"
#include "quillo/common/test_hooks.h"
#include "quillo/common/timer.h"
#include "quillo/common/url.h"
#include "quillo/build_settings.h"
#include "recording/recording_controls.h"
#include "recording/recording_pause.h"
#include "recording/recording_process_store.h"
#include "recording/recording_start.h"
#include "recording/recording_upload_job.h"
#include "shell/headless/headless_backend.h"
#include "support/fake_web_api.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "windows/capture_services.h"
#include "windows/recorder_bar.h"
#include "windows/reopen_gates.h"
#include "windows/window_management.h"

namespace quillo::desktop::recording_process::test_fixture {

namespace fs = std::filesystem;
namespace wm = window_management;
using nlohmann::json;
using namespace std::chrono_literals;
using Kind = wm::RecordingCaptureTarget::Kind;

struct ChosenTarget final : wm::CaptureTargetStore {
    wm::RecordingCaptureTarget target;
    Result<wm::RecordingCaptureTarget> selected_capture_target() const override { return target; }
};

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class RecordingCommandsTest : public test::TempHomeTest {
protected:
    // The real capture program, started through the stand-in parent it accepts.
    bool install_capture_program() {
#ifndef QUILLO_CAPTURE_TEST_PARENT
        return false;
#else
        // The capture program answers only a "quillo-desktop" of its own folder.
        fs::create_directories(app_dir_);
        auto install = [&](const fs::path& from, const char* as) {
            fs::copy_file(from, app_dir_ / as, fs::copy_options::overwrite_existing);
            fs::permissions(app_dir_ / as, fs::perms::owner_all);
        };
        install(QUILLO_CAPTURE_TEST_PARENT, "quillo-desktop");
        install(test::app_program("quillo-capture"), "quillo-capture");
        install(test::app_program("quillo-capture-media.so"), "quillo-capture-media.so");
        // The test build's marker, so the installed program takes the loopback route.
        const std::string marker(test_hooks::kMarkerName);
        if (fs::exists(test::app_program(marker))) install(test::app_program(marker), marker.c_str());
        settings_->executable = app_dir_ / "quillo-desktop";
        settings_->launcher = app_dir_ / "quillo-desktop";
        return true;
#endif
    }

    // A shell script in the capture program's place: it gets the helper's path and the record
    // arguments ($args) and reads the credential frame first (the key into $key, so that it cannot end
    // before the frame is written); $stop is the stop file, wait_stop waits for it (at most 30 s).
    void install_fake_program(const std::string& body) {
        fs::create_directories(app_dir_);
        std::ofstream(app_dir_ / "quillo-capture") << "#!/bin/sh\nexit 64\n";
        fs::permissions(app_dir_ / "quillo-capture", fs::perms::owner_all);
        const fs::path script = app_dir_ / "fake-capture";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "stop=''; prev=''\n"
                                 "for a in \"$@\"; do [ \"$prev\" = --stop-file ] && stop=\"$a\"; prev=\"$a\"; done\n"
                                 "wait_stop() { i=0; while [ ! -e \"$stop\" ]; do sleep 0.02; i=$((i+1)); "
                                 "[ $i -gt 1500 ] && exit 99; done; }\n"
                                 "args=\"$*\"\n"
                                 "set -- $(head -c 4 | od -An -tu1)\n"
                                 "n=$(( ($1 << 24) + ($2 << 16) + ($3 << 8) + $4 )); key=''\n"
                                 "[ \"$n\" -gt 0 ] && key=$(head -c \"$n\")\n"
                              << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        settings_->executable = app_dir_ / "quillo-desktop";
        settings_->launcher = script;
    }

    void SetUp() override {
        settings_->run_temp_cleanup = false;
        // The stand-in parent and the scripts are not named like the capture program.
        settings_->is_capture_program = [](std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; };

        shell::Builder b;
        b.on_command(table_.dispatch);
        ASSERT_TRUE(b.manage(store_));
        ASSERT_TRUE(b.manage<wm::RecordingControl>(store_));
        ASSERT_TRUE(b.manage(std::make_shared<RecordingShortcutContextStore>()));
        ASSERT_TRUE(b.manage(settings_));
        ASSERT_TRUE(b.manage<wm::CaptureTargetStore>(target_));
        ASSERT_TRUE(b.manage(std::make_shared<wm::ReclaimableWindowLifecycleState>(timers_)));
        ASSERT_TRUE(b.manage(std::make_shared<wm::RecorderWindowPlacementState>()));
        ASSERT_TRUE(b.manage(std::make_shared<wm::RecorderBarPositionState>()));
        auto built = b.build(backend_, shell::AppContext{});
        ASSERT_TRUE(built);
        app_ = std::move(built->app);
        for (const char* label : {"main", "recorder", "capture-bounds"}) make_window(label, true);
    }

    void make_window(const std::string& label, bool visible) {
        shell::WindowConfig w;
        w.label = label;
        w.url = "index.html?window=" + label;
        w.visible = visible;
        ASSERT_TRUE(backend_.create_window(w));
    }
    bool visible(const std::string& label) {
        auto s = backend_.window_state(label);
        return s && s->visible;
    }

    // The page's call, with the main-thread queue served while it runs.
    shell::CommandResult answer(const std::string& command, json args = json::object(), std::chrono::seconds limit = 60s) {
        auto promise = std::make_shared<std::promise<shell::CommandResult>>();
        auto f = promise->get_future();
        app_->handle_page_call(shell::PageCall{{"main", backend_.window("main")->document_uri}, command, std::move(args)},
                               [promise](shell::CommandResult r) { promise->set_value(std::move(r)); });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (f.wait_for(5ms) != std::future_status::ready) {
            backend_.run_pending();
            if (std::chrono::steady_clock::now() > deadline) return std::unexpected(json("no answer in time"));
        }
        // Events posted before the answer reach the pages before anything the next call sends.
        backend_.run_pending();
        return f.get();
    }
    std::string error_of(const shell::CommandResult& r) { return r ? "(ok) " + r->dump() : r.error().get<std::string>(); }

    // Polls the status until want holds (or the limit passes); the last status seen.
    json wait_status(const std::function<bool(const json&)>& want, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        json last;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = answer("get_recording_status", {{"recordingId", nullptr}});
            if (r) last = *r;
            if (r && !r->is_null() && want(*r)) return last;
            std::this_thread::sleep_for(50ms);
        }
        return last;
    }

    // Every event the main page heard, in order: name and payload.
    std::vector<std::pair<std::string, json>> events_heard() {
        backend_.run_pending();
        std::vector<std::pair<std::string, json>> out;
        for (const auto& script : backend_.window("main")->scripts) {
            auto from = script.find("{detail:");
            auto to = script.rfind("}));");
            if (from == std::string::npos || to == std::string::npos) continue;
            json detail = json::parse(script.substr(from + 8, to - from - 8));
            out.emplace_back(detail["event"], detail["payload"]);
        }
        return out;
    }
    // The "recording-status" kinds the main page heard for one recording, in order; a failed one
    // with its error ("failed: <error>" or "failed: null").
    std::vector<std::string> status_kinds(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& [event, payload] : events_heard()) {
            if (event != kStatusEvent || payload.value("recording_id", "") != id) continue;
            std::string kind = payload["kind"];
            if (kind == "failed") kind += ": " + (payload["error"].is_null() ? "null" : payload["error"].get<std::string>());
            out.push_back(kind);
        }
        return out;
    }
    // The "recording-log" lines of one stream.
    std::vector<std::string> log_lines(std::string_view stream) {
        std::vector<std::string> out;
        for (const auto& [event, payload] : events_heard()) {
            if (event == kLogEvent && payload["stream"] == stream) out.push_back(payload["line"]);
        }
        return out;
    }

    // The actor removes the stop and pause files right after it stored the terminal status.
    bool control_folder_empties() {
        return test::wait_until([&] { return names_in(control()).empty(); }, std::chrono::seconds(10));
    }

    // A loopback fake of the web API that takes recording uploads, reached by the product host
    // through the route the capture program takes from its environment.
    std::unique_ptr<test::FakeWebApi> upload_fake() {
        auto api = test::FakeWebApi::start(url::parse(build_settings::product_web_origin)->hostname());
        if (!api) {
            ADD_FAILURE() << api.error().message;
            return nullptr;
        }
        (*api)->serve_recording_uploads();
        temp_home_.set_env("QUILLO_TEST_API_CA", (*api)->ca_file().string());
        temp_home_.set_env("QUILLO_TEST_API_CONNECT_TO", (*api)->connect_to());
        return std::move(*api);
    }

    fs::path recordings() const { return paths::app_support_dir().value() / "Recordings"; }
    fs::path control() const { return recording_pause::control_dir_path(); }

    fs::path app_dir_ = temp_home_.home() / "app";
    ManualClock clock_;
    VirtualTimerService timers_{clock_};
    command_table::CommandTable table_ = command_table::build();
    shell::HeadlessBackend backend_;
    std::shared_ptr<RecordingProcessStore> store_ = std::make_shared<RecordingProcessStore>();
    std::shared_ptr<RecordingStartSettings> settings_ = std::make_shared<RecordingStartSettings>();
    std::shared_ptr<ChosenTarget> target_ = std::make_shared<ChosenTarget>();
    std::unique_ptr<shell::Application> app_;
};


}  // namespace quillo::desktop::recording_process::test_fixture
