#include "screenshots/screenshot_road.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "quillo/common/diagnostic.h"
#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "quillo/common/ids.h"
#include "quillo/common/process.h"
#include "quillo/common/threads.h"
#include "quillo/common/utf8.h"
#include "screenshots/screenshot_files.h"
#include "screenshots/screenshot_flow.h"
#include "search/capture_program.h"
#include "search/screenshot_search.h"
#include "shell/runtime.h"
#include "windows/capture_picker.h"
#include "windows/capture_services.h"
#include "windows/macos_window.h"
#include "windows/obstruction_hide.h"
#include "windows/recording_windows.h"
#include "windows/reopen_gates.h"
#include "windows/screenshot_actions.h"

namespace quillo::desktop::screenshot {

using namespace std::chrono_literals;
namespace helper = screenshot_helper;
namespace wm = window_management;
using screenshot_settings::ScreenshotSettings;

namespace {

constexpr auto kCommandTaskLimit = std::chrono::milliseconds(5min);
// Four attempts of up to two minutes each, with their waits.
constexpr auto kUploadTaskLimit = std::chrono::milliseconds(9min);
constexpr int kRevealBusLimitMs = 10'000;

std::uint64_t unix_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, system_clock().unix_ms_now())); }

template <class... A>
void road_line(fmt::format_string<A...> f, A&&... args) {
    native_diagnostic::write_line("[{}] Quillo screenshot: {}", unix_ms(), fmt::format(f, std::forward<A>(args)...));
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim_white_space(s)); }

std::shared_ptr<screenshot_flow::ScreenshotFlowState> flow_of(const shell::Application& app) {
    return app.state<screenshot_flow::ScreenshotFlowState>();
}

Result<std::shared_ptr<ScreenshotArtifactStore>> store_of(const shell::Application& app) {
    auto store = app.state<ScreenshotArtifactStore>();
    if (!store) return fail(std::string(screenshot_artifacts::kUnavailable));
    return store;
}

Result<ScreenshotSettings> settings_of(const shell::Application& app) {
    auto store = app.state<screenshot_settings::ScreenshotSettingsStore>();
    if (!store) return fail(std::string(screenshot_settings::kUnavailable));
    return screenshot_settings::read_screenshot_settings(*store);
}

std::optional<ScreenshotWindowSnapshot> running_region_snapshot(const shell::Application& app) {
    auto flow = flow_of(app);
    if (!flow) return std::nullopt;
    auto snap = flow->region_window_snapshot();
    if (!snap) return std::nullopt;
    ScreenshotWindowSnapshot out;
    out.main_window_number = snap->main_window;
    out.zoom_editor_window_number = snap->zoom_editor_window;
    out.screenshot_editor_window_numbers = snap->editor_windows;
    return out;
}

ScreenshotWindowSnapshot region_snapshot(const shell::Application& app) {
    return running_region_snapshot(app).value_or(ScreenshotWindowSnapshot{});
}

// The actions-window transition lock, held for a hide, a restore or a show.
wm::SerialLock transition_lock(shell::Application& app) {
    auto state = app.state<wm::ScreenshotActionsWindowState>();
    if (!state) return {};
    return state->lock_hud_show_serial();
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

void restore_if_needed(shell::Application& app, const RestoreFlag& restore) {
    if (restore->load() || wm::has_swept_image_editors(app)) restore_swept_windows_after_capture(app, std::nullopt);
}

Result<helper::SidecarScreenshotOutput> capture_after_hiding_windows(shell::Application& app,
                                                                     helper::ScreenshotHelperSession session,
                                                                     const helper::ScreenshotHelperRequest& request,
                                                                     std::optional<bool> hide_obstructing,
                                                                     const RestoreFlag& restore,
                                                                     const ScreenshotWindowSnapshot& snapshot,
                                                                     const std::atomic<bool>* abandoned = nullptr) {
    if (hide_obstructing == false) {
        native_diagnostic::write_line(
            "Ignoring hideObstructingWindows=false for screenshot capture; Quillo UI is always hidden before reading "
            "pixels.");
    }
    restore->store(true);
    // An error drops the session, which kills the program.
    TRY(hide_windows_for_screenshot_pixel_read(app, snapshot));
    return session.capture(request, abandoned);
}

std::string target_text(const ScreenshotCaptureTarget& t) {
    auto text = json::write_compact(helper::target_json(t));
    return text ? *text : std::string();
}

struct Prepared {
    ScreenshotSettings settings;
    EffectiveActions actions;
    std::string id;
    fs::path temp;
};

Result<Prepared> prepare(shell::Application& app, const std::optional<ScreenshotActionOverrides>& overrides) {
    Prepared p;
    p.settings = TRY(settings_of(app));
    p.actions = effective_actions(p.settings.default_actions, overrides);
    p.id = TRY(create_screenshot_id());
    p.temp = TRY(temp_screenshot_path(p.id, road_services()->sweep));
    return p;
}

helper::ScreenshotHelperRequest helper_request(const Prepared& p, const ScreenshotWindowSnapshot& snapshot,
                                               std::optional<ScreenshotCaptureTarget> target) {
    helper::ScreenshotHelperRequest r;
    r.included_window_ids = snapshot.window_ids();
    r.output = p.temp;
    r.target = std::move(target);
    r.apply_watermark = p.settings.include_watermark;
    return r;
}

Result<ScreenshotArtifact> build_artifact(ScreenshotArtifactStore& store, const ScreenshotSettings& settings,
                                          const ImageMetadata& meta, const fs::path& temp,
                                          std::optional<std::string> target, const std::string& id, bool save_offline) {
    auto name = TRY(screenshot_file_name(settings.filename_template, meta.kind, id));
    std::optional<std::string> saved;
    if (save_offline) {
        auto copy = save_screenshot_offline(temp, settings.offline_folder, name);
        if (copy) saved = *copy;
        else native_diagnostic::write_line("Could not save screenshot offline: {}", copy.error().message);
    }
    screenshot_artifacts::NewScreenshotArtifact n;
    n.artifact_id = id;
    n.file_name = std::move(name);
    n.temp_path = temp;
    n.saved_path = std::move(saved);
    n.target = std::move(target);
    n.byte_size = meta.byte_size;
    n.width = meta.width;
    n.height = meta.height;
    n.capture_kind = meta.kind;
    return store.insert(std::move(n));
}

Result<ScreenshotArtifact> capture_screenshot_target_process(shell::Application& app,
                                                             const ScreenshotCaptureRequest& request,
                                                             const ScreenshotWindowSnapshot& snapshot) {
    auto restore = std::make_shared<std::atomic<bool>>(false);
    auto captured = capture_screenshot_target_to_temp_file(app, request, false, 0, restore, snapshot);
    Result<ScreenshotArtifact> result = [&]() -> Result<ScreenshotArtifact> {
        if (!captured) return std::unexpected(captured.error());
        auto store = TRY(store_of(app));
        const std::uint64_t token = begin_post_capture_actions(app);
        auto pending = TRY(build_pending_post_capture_actions(*store, *captured, token));
        return run_post_capture_actions(app, pending);
    }();
    restore_if_needed(app, restore);
    return result;
}

Result<ScreenshotArtifact> capture_screenshot_full_screen_process(shell::Application& app,
                                                                  const ScreenshotFullScreenRequest& request,
                                                                  const ScreenshotWindowSnapshot& snapshot) {
    auto p = TRY(prepare(app, request.actions));
    auto restore = std::make_shared<std::atomic<bool>>(false);
    Result<ScreenshotArtifact> result = [&]() -> Result<ScreenshotArtifact> {
        Result<helper::SidecarScreenshotOutput> out = [&]() -> Result<helper::SidecarScreenshotOutput> {
            auto pixel_read = wm::begin_screenshot_pixel_read_guard(app);
            std::optional<helper::ScreenshotHelperSession> session = helper::take_prewarmed_for_full_screen();
            if (!session) {
                helper::claim_capture_lock();
                session.emplace(TRY(helper::ScreenshotHelperSession::spawn()));
            }
            auto line = helper_request(p, snapshot, std::nullopt);
            // The program offers the image the moment it is encoded; the copy below then only
            // marks it.
            line.copy_to_clipboard = p.actions.copy_image;
            return capture_after_hiding_windows(app, std::move(*session), line, request.hide_obstructing_windows,
                                                restore, snapshot);
        }();
        if (!out) return std::unexpected(out.error());
        auto meta = TRY(screenshot_metadata_from_sidecar(*out, p.temp, ScreenshotCaptureKind::display));
        auto store = TRY(store_of(app));
        auto artifact = TRY(build_artifact(*store, p.settings, meta, p.temp, std::nullopt, p.id, p.actions.save_offline));
        wm::suppress_screenshot_window_transition_reopen(app);
        auto flow = flow_of(app);
        PendingPostCaptureActions pending{artifact, request.access_key, request.api_base_url,
                                          flow ? flow->begin_post_capture_actions() : 0, p.actions,
                                          out->copied_to_clipboard.value_or(false)};
        if (out->clipboard_error) road_line("the capture program could not copy the image: {}", *out->clipboard_error);
        return run_post_capture_actions(app, pending);
    }();
    restore_if_needed(app, restore);
    if (!result) remove_quietly(p.temp);
    if (road_services()->park_full_screen_program) helper::prewarm_for_full_screen(app);
    return result;
}

}  // namespace

Status hide_windows_for_screenshot_pixel_read(shell::Application& app, const ScreenshotWindowSnapshot& snapshot) {
    auto lock = transition_lock(app);
    TRY(wm::hide_screenshot_obstructing_windows(app, snapshot));
    wm::hide_main_window_if_screenshot_started_hidden(app);
    return {};
}

void play_default_sound() {
    process::SpawnOptions o;
    o.program = "canberra-gtk-play";
    o.args = {"-i", "screen-capture"};
    o.stdout_mode = process::Stream::null;
    o.stderr_mode = process::Stream::null;
    o.env = process::Environment::inherit_all();
    // The player starts on the sound's own thread: the capture's post-capture actions do not
    // wait for a process start.
    if (auto t = start_thread("quillo-screenshot-sound", [o] {
            auto child = process::spawn(o);
            if (child) (void)child->wait_for(10s);
        }))
        t->detach();
}

namespace {

// Asks the file manager on the session bus to show the file selected; false when no file
// manager answers (none runs, or it refused).
bool show_items_over_dbus(const fs::path& path) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return false;
    }
    // A connection of its own: the process-wide one would keep a bus address from before.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    bool shown = false;
    if (uri) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", uri);
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                      "org.freedesktop.FileManager1", "ShowItems",
                                                      g_variant_new("(ass)", &items, ""), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kRevealBusLimitMs, nullptr, &error);
        shown = reply != nullptr;
        if (reply) g_variant_unref(reply);
        g_clear_error(&error);
        g_free(uri);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return shown;
}

}  // namespace

Status reveal_in_file_manager(const fs::path& path) {
    // The file manager's own interface selects the file; the desktop's URL opener, then GIO's
    // default handler, open its folder when no file manager answers.
    if (show_items_over_dbus(path)) return {};
    const std::string folder = path.parent_path().string();
    bool ran = false;
    std::string start_error;
    for (const std::vector<std::string>& opener : {std::vector<std::string>{"xdg-open", folder},
                                                   std::vector<std::string>{"gio", "open", folder}}) {
        process::SpawnOptions o;
        o.program = opener[0];
        o.args.assign(opener.begin() + 1, opener.end());
        o.env = process::Environment::inherit_all();
        process::CommunicateOptions limits;
        limits.time_limit = 10s;
        auto out = process::run(o, {}, limits);
        if (out && out->status.success()) return {};
        ran = ran || out.has_value();
        if (!out && start_error.empty()) start_error = out.error().message;
    }
    // An opener that ran and failed says more than one that is not installed.
    if (!ran) return fail("Could not reveal screenshot in folder: {}", start_error);
    return fail("Could not reveal screenshot in folder.");
}

// ---- records ----

nlohmann::ordered_json to_json(const ScreenshotActionOverrides& o) {
    auto b = [](std::optional<bool> v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    return {{"copyImage", b(o.copy_image)}, {"saveOffline", b(o.save_offline)}, {"upload", b(o.upload)},
            {"extractText", b(o.extract_text)}};
}

Result<ScreenshotCaptureTarget> decode_target(const json::Value& v) {
    auto o = TRY(v.object("enum ScreenshotCaptureTarget"));
    auto kind = TRY(o.required("kind", [](const json::Value& k) { return k.tag_index({"display", "region"}); }));
    if (kind == 0) return helper::DisplayTarget{TRY(o.required<std::uint32_t>("display_index"))};
    helper::RegionTarget r;
    r.x = TRY(o.required<double>("x"));
    r.y = TRY(o.required<double>("y"));
    r.width = TRY(o.required<double>("width"));
    r.height = TRY(o.required<double>("height"));
    return r;
}

Result<ScreenshotActionOverrides> decode_overrides(const json::Value& v) {
    auto o = TRY(v.object("struct ScreenshotActionOverrides"));
    ScreenshotActionOverrides r;
    r.copy_image = TRY(o.optional<bool>("copyImage"));
    r.save_offline = TRY(o.optional<bool>("saveOffline"));
    r.upload = TRY(o.optional<bool>("upload"));
    r.extract_text = TRY(o.optional<bool>("extractText"));
    return r;
}

Result<ScreenshotCaptureRequest> decode_capture_request(const json::Value& v) {
    auto o = TRY(v.object("struct ScreenshotCaptureRequest"));
    ScreenshotCaptureRequest r;
    r.actions = TRY(o.optional("actions", decode_overrides));
    r.api_base_url = TRY(o.optional<std::string>("apiBaseUrl"));
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.hide_obstructing_windows = TRY(o.optional<bool>("hideObstructingWindows"));
    r.picker_flow_id = TRY(o.optional<std::uint32_t>("pickerFlowId"));
    r.target = TRY(o.required("target", decode_target));
    return r;
}

Result<ScreenshotFullScreenRequest> decode_full_screen_request(const json::Value& v) {
    auto o = TRY(v.object("struct ScreenshotFullScreenRequest"));
    ScreenshotFullScreenRequest r;
    r.actions = TRY(o.optional("actions", decode_overrides));
    r.api_base_url = TRY(o.optional<std::string>("apiBaseUrl"));
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    (void)TRY(o.optional("displayStrategy", [](const json::Value& s) { return s.tag_index({"cursor"}); }));
    r.hide_obstructing_windows = TRY(o.optional<bool>("hideObstructingWindows"));
    return r;
}

EffectiveActions effective_actions(const screenshot_settings::ScreenshotDefaultActions& d,
                                   const std::optional<ScreenshotActionOverrides>& o) {
    EffectiveActions e{d.copy_image, d.save_offline, d.upload, false};
    if (!o) return e;
    e.copy_image = o->copy_image.value_or(d.copy_image);
    e.save_offline = o->save_offline.value_or(d.save_offline);
    e.upload = o->upload.value_or(d.upload);
    e.extract_text = o->extract_text.value_or(false);
    return e;
}

Result<ImageMetadata> screenshot_metadata_from_sidecar(const helper::SidecarScreenshotOutput& out, const fs::path& temp,
                                                       ScreenshotCaptureKind fallback) {
    auto size = TRY(helper::png_dimensions(temp));
    ImageMetadata m;
    if (out.byte_size) {
        m.byte_size = *out.byte_size;
    } else {
        std::error_code ec;
        m.byte_size = fs::file_size(temp, ec);
        if (ec) return fail("Could not read screenshot output metadata.");
    }
    m.kind = fallback;
    if (out.capture_kind) {
        std::string k = *out.capture_kind;
        for (char& c : k) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        if (k == "display") m.kind = ScreenshotCaptureKind::display;
        else if (k == "region") m.kind = ScreenshotCaptureKind::region;
        else if (k == "window") m.kind = ScreenshotCaptureKind::window;
        else if (k == "scrolling") m.kind = ScreenshotCaptureKind::scrolling;
    }
    if (out.format) {
        std::string f = *out.format;
        for (char& c : f) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        if (f != "png") return fail("Screenshot helper returned a non-PNG image.");
    }
    if (out.path && fs::path(*out.path).lexically_normal() != temp.lexically_normal()) {
        std::error_code ec;
        if (!fs::exists(temp, ec)) return fail("Screenshot helper did not create the requested output.");
    }
    m.width = out.width.value_or(size.width);
    m.height = out.height.value_or(size.height);
    return m;
}

// ---- the offline copy ----

Result<std::string> save_screenshot_offline(const fs::path& source, const std::optional<std::string>& folder,
                                            std::string_view file_name, const OfflineCopyHooks& hooks) {
    if (!folder) return fail("Choose a screenshot folder before saving offline.");
    const fs::path dir = screenshot_settings::expand_tilde_path(*folder);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Could not create screenshot folder {}: {}", dir.string(), ec.message());
    const fs::path first = dir / std::string(file_name);

    // The copy is written under a private name first: a failed write never shows under the
    // final name.
    const std::string tag = ids::random_hex(4).value_or("0000");
    const fs::path partial = dir / ("." + std::string(file_name) + "." + tag + ".partial");
    UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out) return fail("Could not save screenshot to {}: {}", first.string(), errno_text());
    auto discard = [&](const fs::path& dest, std::string why) -> Result<std::string> {
        out.reset();
        ::unlink(partial.c_str());
        return fail("Could not save screenshot to {}: {}", dest.string(), why);
    };
    {
        UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) return discard(first, errno_text());
        char buf[1 << 16];
        for (;;) {
            auto got = read_some(in.get(), buf, sizeof buf);
            if (!got) return discard(first, got.error().message);
            if (*got == 0) break;
            if (auto w = write_all(out.get(), std::string_view(buf, *got)); !w) return discard(first, w.error().message);
        }
    }
    if (::fsync(out.get()) != 0) return discard(first, errno_text());
    if (::close(out.release()) != 0) return discard(first, errno_text());

    std::string stem(file_name);
    if (stem.size() >= 4 && stem.ends_with(".png")) stem.resize(stem.size() - 4);
    auto candidate = [&](int n) -> fs::path {
        if (n == 1) return first;
        if (n <= 9999) return dir / fmt::format("{} {}.png", stem, n);
        const std::int64_t ms = hooks.unix_ms ? hooks.unix_ms() : system_clock().unix_ms_now();
        return dir / fmt::format("{} {}.png", stem, std::max<std::int64_t>(0, ms));
    };
    // Each name is taken only when nothing is there: a link (or a rename that refuses to replace)
    // never overwrites a file that appeared meanwhile.
    for (int n = 1; n <= 10000; ++n) {
        const fs::path dest = candidate(n);
        if (::link(partial.c_str(), dest.c_str()) == 0) {
            ::unlink(partial.c_str());
            (void)files::sync_dir(dir);
            return dest.string();
        }
        int err = errno;
        if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) {
            if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
                (void)files::sync_dir(dir);
                return dest.string();
            }
            err = errno;
        }
        if (err != EEXIST) return discard(dest, errno_text(err));
        if (n == 10000) return discard(dest, errno_text(err));
    }
    return discard(first, errno_text(EEXIST));
}

// ---- services ----

Result<ScreenshotArtifact> ScreenshotUploads::upload(shell::Application&, ScreenshotArtifactStore&, ScreenshotAuthStore&,
                                                     const ScreenshotArtifact&, const std::optional<std::string>&,
                                                     const std::optional<std::string>&) {
    return fail(std::string(kUploadsUnavailable));
}

namespace {
std::mutex g_services_mutex;
std::shared_ptr<RoadServices> g_services = std::make_shared<RoadServices>();
}  // namespace

std::shared_ptr<RoadServices> road_services() {
    std::lock_guard lock(g_services_mutex);
    return g_services;
}

void set_road_services(std::shared_ptr<RoadServices> services) {
    std::lock_guard lock(g_services_mutex);
    g_services = services ? std::move(services) : std::make_shared<RoadServices>();
}

// ---- clipboard and text ----

Status copy_image_to_clipboard(const fs::path& png) {
    TRY(helper::check_program());
    auto options = helper::spawn_options({"clipboard-image", "--path", png.string()});
    auto child = process::spawn(options);
    if (!child) return fail("Could not start screenshot clipboard helper: {}", child.error().message);
    process::CommunicateOptions limits;
    limits.time_limit = helper::helper_program().clipboard_limit;
    // The selection owner it leaves behind keeps no pipe of ours open.
    auto out = child->communicate({}, limits);
    if (!out) return fail("Could not start screenshot clipboard helper: {}", out.error().message);
    if (!out->status.success()) {
        std::string message = helper::sidecar_stderr_message(out->err);
        return fail(message.empty() ? std::string(kClipboardFailed) : message);
    }
    return {};
}

Status copy_text_to_clipboard(shell::Application& app, const std::string& text) {
    (void)app;
    auto services = road_services();
    if (services->copy_text) return services->copy_text(text);
    return X11TextClipboard().copy_text(text);
}

Result<std::string> extract_text_from_image_cancellable(const fs::path& image,
                                                        const std::shared_ptr<std::atomic<bool>>& stop) {
    if (stop->load(std::memory_order_acquire)) return fail(std::string(kRecognitionStopped));
    TRY(helper::check_program());
    auto child = process::spawn(helper::spawn_options({"recognize-text", "--path", image.string()}));
    if (!child) return fail("Could not start text recognition helper: {}", child.error().message);
    process::CommunicateOptions limits;
    limits.time_limit = helper::helper_program().recognition_limit;
    limits.kill_grace = 0ms;
    limits.cancel = stop.get();
    auto out = child->communicate({}, limits);
    if (!out) return fail("Could not wait for text recognition: {}", out.error().message);
    if (out->canceled) return fail(std::string(kRecognitionStopped));
    if (out->timed_out) return fail(std::string(kRecognitionTimedOut));
    if (!out->status.success()) {
        std::string message = helper::sidecar_stderr_message(out->err);
        return fail(message.empty() ? std::string(kNoTextExtracted) : message);
    }
    return parse_recognition_output(out->out);
}

// ---- the road ----

Result<CapturedScreenshotTarget> capture_screenshot_target_to_temp_file(shell::Application& app,
                                                                       const ScreenshotCaptureRequest& request,
                                                                       bool use_advance_run, std::uint32_t flow_id,
                                                                       const RestoreFlag& restore,
                                                                       const ScreenshotWindowSnapshot& snapshot,
                                                                       const std::shared_ptr<CaptureAbandon>& abandon) {
    auto p = TRY(prepare(app, request.actions));
    const std::atomic<bool>* abandoned = abandon ? &abandon->flag() : nullptr;
    Result<CapturedScreenshotTarget> result = [&]() -> Result<CapturedScreenshotTarget> {
        if (abandoned && abandoned->load()) return fail(std::string(helper::kAbandoned));
        const std::string target = target_text(request.target);
        if (target.empty()) return fail("Could not encode screenshot target: the target has no JSON form");
        Result<helper::SidecarScreenshotOutput> out = [&]() -> Result<helper::SidecarScreenshotOutput> {
            auto pixel_read = wm::begin_screenshot_pixel_read_guard(app);
            std::optional<helper::ScreenshotHelperSession> session;
            if (use_advance_run) session = helper::take_prewarmed_for_region(flow_id);
            if (!session) {
                helper::claim_capture_lock();
                session.emplace(TRY(helper::ScreenshotHelperSession::spawn()));
            }
            return capture_after_hiding_windows(app, std::move(*session), helper_request(p, snapshot, request.target),
                                                request.hide_obstructing_windows, restore, snapshot, abandoned);
        }();
        if (!out) return std::unexpected(out.error());
        const auto fallback = std::holds_alternative<helper::DisplayTarget>(request.target) ? ScreenshotCaptureKind::display
                                                                                            : ScreenshotCaptureKind::region;
        auto meta = TRY(screenshot_metadata_from_sidecar(*out, p.temp, fallback));
        return CapturedScreenshotTarget{p.temp,         std::move(p.settings),  p.id, target, request.access_key,
                                        request.api_base_url, meta, p.actions};
    }();
    restore_if_needed(app, restore);
    if (result && abandon && !abandon->deliver(p.temp)) return fail(std::string(helper::kAbandoned));
    if (!result) remove_quietly(p.temp);
    return result;
}

void CaptureAbandon::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_.store(true);
    if (delivered_) remove_quietly(*delivered_);
}

bool CaptureAbandon::deliver(const fs::path& temp) {
    std::lock_guard lock(mutex_);
    delivered_ = temp;
    if (!abandoned_.load()) return true;
    remove_quietly(temp);
    return false;
}

std::uint64_t begin_post_capture_actions(shell::Application& app) {
    if (auto state = app.state<wm::ScreenshotActionsWindowState>()) state->suppress_window_transition_reopen();
    auto flow = flow_of(app);
    return flow ? flow->begin_post_capture_actions() : 0;
}

Result<PendingPostCaptureActions> build_pending_post_capture_actions(ScreenshotArtifactStore& store,
                                                                     const CapturedScreenshotTarget& c,
                                                                     std::uint64_t token) {
    auto artifact = TRY(build_artifact(store, c.settings, c.metadata, c.temp_path, c.target_json, c.id,
                                       c.actions.save_offline));
    return PendingPostCaptureActions{std::move(artifact), c.access_key, c.api_base_url, token, c.actions};
}

void emit_artifact(shell::Application& app, const ScreenshotArtifact& artifact) {
    app.emit(screenshot_artifacts::kArtifactEvent, nlohmann::json(screenshot_artifacts::to_json(artifact)));
}

void show_screenshot_actions_window(shell::Application& app, std::uint64_t token) {
    auto lock = transition_lock(app);
    auto flow = flow_of(app);
    if (flow && !flow->post_capture_actions_are_latest(token)) return;
    if (wm::screenshot_pixel_read_is_active(app)) return;
    if (flow && flow->region_is_active()) return;
    if (wm::screenshot_window_is_visible(app, "capture-picker") || wm::screenshot_window_is_visible(app, "capture-bounds"))
        return;
    if (auto state = app.state<wm::ScreenshotActionsWindowState>()) state->suppress_window_transition_reopen();
    if (auto s = wm::show_screenshot_actions_window(app); !s) road_line("could not show the actions panel: {}", s.error().message);
}

void restore_swept_windows_after_capture(shell::Application& app, std::optional<std::uint64_t> token) {
    {
        auto lock = transition_lock(app);
        auto flow = flow_of(app);
        const bool latest = !token || !flow || flow->post_capture_actions_are_latest(*token);
        const bool allowed = latest && !wm::screenshot_pixel_read_is_active(app) && !(flow && flow->region_is_active()) &&
                             !wm::screenshot_window_is_visible(app, "capture-picker") &&
                             !wm::screenshot_window_is_visible(app, "capture-bounds") &&
                             wm::active_recording_is_recording_or_paused(app);
        if (allowed) {
            auto target = wm::selected_capture_target(app);
            if (!target) {
                native_diagnostic::write_line("Could not read the capture target to restore the recording overlay: {}",
                                              target.error().message);
            } else if (auto s = wm::show_recording_overlay_window_for_target(app, *target); !s) {
                native_diagnostic::write_line("Could not restore the recording overlay after a screenshot: {}",
                                              s.error().message);
            }
        }
    }
    wm::schedule_swept_image_editor_restore(app);
}

Result<ScreenshotArtifact> run_post_capture_actions(shell::Application& app, const PendingPostCaptureActions& pending) {
    auto store = TRY(store_of(app));
    auto services = road_services();
    auto flow = flow_of(app);
    const std::uint64_t token = pending.token;
    ScreenshotArtifact artifact = pending.artifact;
    if (services->play_sound) services->play_sound();
    emit_artifact(app, artifact);

    // The image goes on the clipboard before the panel's show and the restore: a paste right
    // after the shortcut must not wait for window work on a busy main loop.
    std::optional<Status> copied;
    if (pending.actions.copy_image) {
        const fs::path png = artifact.temp_file();
        auto copy = [&]() -> Status { return pending.image_on_clipboard ? Status{} : copy_image_to_clipboard(png); };
        if (flow) copied = flow->run_if_latest_post_capture(token, copy);
        else copied = copy();
    }
    show_screenshot_actions_window(app, token);
    restore_swept_windows_after_capture(app, token);
    if (copied && !*copied) {
        native_diagnostic::write_line("Could not copy screenshot image to clipboard: {}", copied->error().message);
    } else if (copied) {
        artifact = TRY(store->mark_copied(artifact.artifact_id));
        emit_artifact(app, artifact);
    }

    if (pending.actions.extract_text && (!flow || flow->post_capture_actions_are_latest(token))) {
        auto text = extract_text_from_image_cancellable(artifact.temp_file(), std::make_shared<std::atomic<bool>>(false));
        nlohmann::json payload{{"artifactId", artifact.artifact_id}, {"text", nullptr}};
        bool send = true;
        if (!text) {
            native_diagnostic::write_line("Could not extract text from screenshot: {}", text.error().message);
        } else {
            std::optional<Status> copied;
            auto copy = [&]() -> Status { return text->empty() ? Status{} : copy_text_to_clipboard(app, *text); };
            if (flow) copied = flow->run_if_latest_post_capture(token, copy);
            else copied = copy();
            if (!copied) {
                send = false;
            } else {
                if (!*copied) native_diagnostic::write_line("Could not copy extracted text to clipboard: {}", copied->error().message);
                payload["text"] = *text;
            }
        }
        if (send) app.emit(kTextExtractedEvent, payload);
    }

    if (pending.actions.upload) {
        auto auth = app.state<ScreenshotAuthStore>();
        Result<ScreenshotArtifact> uploaded =
            auth ? services->uploads->upload(app, *store, *auth, artifact, pending.access_key, pending.api_base_url)
                 : Result<ScreenshotArtifact>(fail(std::string(kAuthUnavailable)));
        if (uploaded) {
            artifact = *uploaded;
        } else if (services->uploads->was_canceled(artifact.artifact_id)) {
            return artifact;
        } else {
            artifact = TRY(store->mark_upload_failed(artifact.artifact_id, uploaded.error().message));
        }
    }

    if (!services->uploads->was_canceled(artifact.artifact_id)) {
        emit_artifact(app, artifact);
        show_screenshot_actions_window(app, token);
    }
    return artifact;
}

Result<ScreenshotArtifact> capture_screenshot(shell::Application& app, const ScreenshotCaptureRequest& request) {
    auto guard = wm::begin_screenshot_capture_reopen_gate_with_windows(app, region_snapshot(app));
    const ScreenshotWindowSnapshot snapshot = guard.snapshot();
    return run_capture_task<ScreenshotArtifact>(
        app, "capture_screenshot",
        [&app, request, snapshot] { return capture_screenshot_target_process(app, request, snapshot); },
        [](std::string_view why) { return fmt::format("Screenshot task failed: {}", why); });
}

namespace {

Result<ScreenshotArtifact> capture_full_screen_keeping(shell::Application& app, const ScreenshotFullScreenRequest& request,
                                                       ScreenshotWindowSnapshot windows) {
    auto guard = wm::begin_screenshot_capture_reopen_gate_with_windows(app, std::move(windows));
    auto services = road_services();
    if (services->scrolling_capture_is_running && services->scrolling_capture_is_running(app))
        return fail(std::string(kScrollingInProgress));
    // An open region picker gives way: its flow ends as an Escape would end it, not only its window.
    if (capture_picker::one_shot_screenshot_region_picker_is_active(app))
        (void)capture_picker::force_cancel_one_shot_screenshot_picker(app);
    const ScreenshotWindowSnapshot snapshot = guard.snapshot();
    return run_capture_task<ScreenshotArtifact>(
        app, "capture_screenshot_full_screen",
        [&app, request, snapshot] { return capture_screenshot_full_screen_process(app, request, snapshot); },
        [](std::string_view why) { return fmt::format("Screenshot task failed: {}", why); });
}

}  // namespace

Result<ScreenshotArtifact> capture_screenshot_full_screen(shell::Application& app,
                                                          const ScreenshotFullScreenRequest& request) {
    return capture_full_screen_keeping(app, request, region_snapshot(app));
}

// The windows the user has open stay where they are (and in the picture), so the gate has
// nothing to bring back; without them the main window would be hidden and left hidden.
Result<ScreenshotArtifact> capture_screenshot_full_screen_from_shortcut(shell::Application& app,
                                                                        const ScreenshotFullScreenRequest& request) {
    auto windows = running_region_snapshot(app);
    if (!windows) windows = TRY(macos_window::visible_screenshot_windows(app));
    return capture_full_screen_keeping(app, request, std::move(*windows));
}

// ---- artifact commands ----

Result<std::string> validate_screenshot_lookup_id(std::string_view id) {
    std::string t = trimmed(id);
    if (!ids::is_screenshot_id(t)) return fail(std::string(kLookupIdFormat));
    return t;
}

namespace {

template <class T>
Result<T> blocking(shell::Application& app, std::string_view what, std::string_view failed_text,
                   std::function<Result<T>()> body) {
    return run_screenshot_task<T>(app, what, failed_text, kCommandTaskLimit, std::move(body));
}

}  // namespace

Result<ScreenshotArtifact> upload_screenshot_artifact(shell::Application& app, std::string_view id_text,
                                                      const std::optional<std::string>& access_key,
                                                      const std::optional<std::string>& api_base_url) {
    const std::string id = trimmed(id_text);
    return run_screenshot_task<ScreenshotArtifact>(app, "upload_screenshot_artifact", "Screenshot upload task failed: {}",
                                        kUploadTaskLimit, [&app, id, access_key, api_base_url]() -> Result<ScreenshotArtifact> {
                                            auto store = TRY(store_of(app));
                                            auto artifact = TRY(store->get(id));
                                            auto auth = app.state<ScreenshotAuthStore>();
                                            if (!auth) return fail(std::string(kAuthUnavailable));
                                            return road_services()->uploads->upload(app, *store, *auth, artifact,
                                                                                       access_key, api_base_url);
                                        });
}

Status reveal_screenshot_file(shell::Application& app, std::string_view id_text) {
    const std::string id = trimmed(id_text);
    auto done = blocking<std::monostate>(app, "reveal_screenshot_file", "Screenshot reveal task failed: {}",
                                         [&app, id]() -> Result<std::monostate> {
                                             auto store = TRY(store_of(app));
                                             auto artifact = TRY(store->get(id));
                                             auto services = road_services();
                                             TRY(services->reveal ? services->reveal(artifact.reveal_path())
                                                                  : reveal_in_file_manager(artifact.reveal_path()));
                                             return std::monostate{};
                                         });
    if (!done) return std::unexpected(done.error());
    return {};
}

Status delete_screenshot_artifact(shell::Application& app, std::string_view id_text) {
    const std::string id = trimmed(id_text);
    auto done = blocking<std::monostate>(app, "delete_screenshot_artifact", "Screenshot delete task failed: {}",
                                         [&app, id]() -> Result<std::monostate> {
                                             auto services = road_services();
                                             if (services->remove_from_library) TRY(services->remove_from_library(id));
                                             auto store = TRY(store_of(app));
                                             auto removed = TRY(store->remove(id));
                                             if (removed) remove_quietly(removed->temp_file());
                                             return std::monostate{};
                                         });
    if (!done) return std::unexpected(done.error());
    return {};
}

Result<std::string> copy_screenshot_text_to_clipboard(shell::Application& app, std::string_view id_text) {
    const std::string id = trimmed(id_text);
    return blocking<std::string>(app, "copy_screenshot_text_to_clipboard", "Screenshot text clipboard task failed: {}",
                                 [&app, id]() -> Result<std::string> {
                                     auto store = TRY(store_of(app));
                                     auto artifact = TRY(store->get(id));
                                     auto text = TRY(extract_text_from_image_cancellable(
                                         artifact.temp_file(), std::make_shared<std::atomic<bool>>(false)));
                                     if (!text.empty()) TRY(copy_text_to_clipboard(app, text));
                                     return text;
                                 });
}

Result<ScreenshotArtifact> copy_screenshot_image_to_clipboard(shell::Application& app, std::string_view id_text) {
    const std::string id = trimmed(id_text);
    return blocking<ScreenshotArtifact>(app, "copy_screenshot_image_to_clipboard", "Screenshot clipboard task failed: {}",
                                        [&app, id]() -> Result<ScreenshotArtifact> {
                                            auto store = TRY(store_of(app));
                                            auto artifact = TRY(store->get(id));
                                            TRY(copy_image_to_clipboard(artifact.temp_file()));
                                            auto marked = TRY(store->mark_copied(id));
                                            emit_artifact(app, marked);
                                            return marked;
                                        });
}

Result<std::uint32_t> show_screenshot_capture_history(shell::Application& app) {
    auto store = TRY(store_of(app));
    auto all = TRY(store->recent());
    std::vector<ScreenshotArtifact> kept;
    for (auto& a : all) {
        std::error_code ec;
        if (!fs::exists(a.temp_file(), ec)) continue;
        kept.push_back(std::move(a));
        if (kept.size() == 5) break;
    }
    if (kept.empty()) return 0u;
    const auto n = static_cast<std::uint32_t>(kept.size());
    auto state = app.state<wm::ScreenshotActionsWindowState>();
    if (state) state->stack_card_count.store(n);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : kept) list.push_back(nlohmann::json(screenshot_artifacts::to_json(a)));
    app.emit(screenshot_artifacts::kHistoryEvent, nlohmann::json{{"artifacts", std::move(list)}});
    if (state) state->suppress_window_transition_reopen();
    TRY(wm::show_screenshot_actions_window_unless_pixel_read(app));
    if (auto flow = flow_of(app)) flow->spawn_register_capture_history_escape(app);
    return n;
}

}  // namespace quillo::desktop::screenshot
