/*
 * Starts the desktop application and carries it to its exit. The run goes through fixed steps:
 * crash reporting, the command table, plugins and shared states go into a builder, then the
 * context is made, the application is built and its event loop runs. The context is plain
 * configuration (windows, content policy, page grant, file scope, plugin settings) put together on
 * a separate thread and moved into the build. Shared states are registered by type before the
 * build and fetched from the application by the same type afterwards. Errors that rule out a start
 * go through fatal(), which does not come back; lesser ones are logged and the launch goes on.
 */
#include "app/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <array>
#include <filesystem>
#include <span>
#include <type_traits>

#include "quillo/build_settings.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"
#include "quillo/common/signals.h"
#include "quillo/common/test_hooks.h"
#include "quillo/common/threads.h"
#include "quillo/common/timer.h"
#include "account/api_transport.h"
#include "app/crash_reporting.h"
#include "app/exit_signals.h"
#include "app/services.h"
#include "app/setup.h"
#include "app/updater_plugin.h"
#include "screenshots/screenshot_road.h"
#include "screenshots/screenshot_uploads.h"
#include "screenshots/screenshot_settings.h"
#include "screenshots/scrolling_capture.h"
#include "search/screenshot_search.h"
#include "shell/file_drag.h"
#include "shell/global_shortcut.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/plugins.h"
#include "shell/single_instance.h"
#include "windows/capture_services.h"
#include "windows/recorder_bar.h"
#include "windows/reopen_gates.h"
#include "windows/capture_picker.h"
#include "windows/window_management.h"

namespace quillo::desktop::run {

namespace bs = quillo::build_settings;
using shell::WindowConfig;

namespace {

// The default window icon: a white ring on a rounded indigo square, computed at compile time.
constexpr std::array<unsigned char, 32 * 32 * 4> make_window_icon() {
    // Zero-filled, so a pixel the loop skips stays fully transparent.
    std::array<unsigned char, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Four bytes a pixel, row by row: x = 1, y = 2 starts at byte (2 * 32 + 1) * 4 = 260.
            unsigned char* p = &px[(y * 32 + x) * 4];
            // The centre of a 32-pixel side lies between pixels 15 and 16. Doubling turns them
            // into -1 and 1, and the edges into -31 and 31, so the shape is symmetrical in whole
            // numbers. Every length below is therefore twice its size in pixels.
            int cx = 2 * x - 31, cy = 2 * y - 31;  // doubled coordinates around the centre
            // Absolute values fold the four corners into one, so a single test rounds them all.
            int ex = cx < 0 ? -cx : cx, ey = cy < 0 ? -cy : cy;
            // Rounded corners: outside a radius-6 arc in each corner stays transparent.
            int kx = ex - 19, ky = ey - 19;
            // Only a pixel past 19 in both directions is in a corner square; there it must lie
            // within 12 of the arc's centre. Pixel (0, 0) has kx = ky = 12, and 288 > 144 leaves
            // it out; pixel (2, 2) has 8 and 8, and 128 keeps it in.
            bool inside = !(kx > 0 && ky > 0 && kx * kx + ky * ky > 12 * 12);
            if (!inside) continue;
            // Squared distance, compared with squared radii, which spares a square root in a
            // compile-time function. The ring runs from 6 to 9.5 pixels from the centre: pixel
            // (23, 15) gives 15 * 15 + 1 = 226, between 144 and 361, and is white, while (16, 16)
            // gives 2 and stays indigo.
            int d = cx * cx + cy * cy;
            bool ring = d >= 12 * 12 && d <= 19 * 19;
            // A short diagonal stroke towards the bottom right, as y grows downwards. It keeps
            // within 4 of the diagonal and starts inside the ring, so the two join; pixel (26, 26)
            // is at 21, 21, beyond the ring, and is white through this test alone.
            bool tail = cx >= 8 && cy >= 8 && cx - cy <= 4 && cy - cx <= 4 && cx <= 24;
            if (ring || tail) {
                p[0] = p[1] = p[2] = 255;
            } else {
                p[0] = 0x5b;
                p[1] = 0x5b;
                p[2] = 0xd6;
            }
            p[3] = 255;
        }
    }
    return px;
}

// Static storage matters here: inner() hands the context a span over these bytes, not a copy, and
// the context outlives the function that made it.
constexpr auto kWindowIcon = make_window_icon();

}  // namespace

// Builds the policy the pages run under, as directives joined by "; " with a closing ";". A
// directive given for one kind of content replaces default-src for that kind and does not add to
// it, which is why 'self' is repeated. A source counts only for the directive that lists it: an
// asset: address may be shown as an image but not fetched by a script.
std::string content_security_policy() {
    // Copies the origin unchanged, so the build settings must already hold it with its scheme.
    auto https = [](std::string_view origin) { return std::string(origin); };
    const std::string product = https(bs::product_web_origin);
    const std::string analytics = https(bs::analytics_origin);
    const std::string dev = https(bs::dev_web_origin);
    // A list of pairs rather than a map, so the directives come out in the order written here.
    std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'", analytics}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src",
         {"'self'", "asset:", std::string(shell::kPageScheme) + ":", "data:", "http://127.0.0.1:*",
          "http://localhost:*", "http://*.localhost:*", "https://localhost:*", "https://*.localhost:*", product,
          analytics}},
        {"connect-src",
         {"'self'", "http://127.0.0.1:*", dev, product, analytics, "https://*." + std::string(bs::crash_report_domain),
          "https://*." + std::string(bs::crash_report_ingest), "https://*." + std::string(bs::crash_report_ingest_us)}},
        {"frame-src", {dev, product}},
        {"object-src", {"'none'"}},
    };
    std::string out;
    for (size_t i = 0; i < directives.size(); ++i) {
        // The separator goes before each directive but the first; each source brings its own
        // leading space.
        if (i) out += "; ";
        out += directives[i].first;
        for (const auto& s : directives[i].second) out += " " + s;
    }
    return out + ";";
}

// Lists the windows declared at start: the main window first, then the overlays. The overlays
// share every setting except those in their table row. A label is also what page_grant() matches,
// so a window added or renamed here needs its label there too, or its page is left without the
// shell operations.
std::vector<WindowConfig> built_in_windows() {
    struct Row {
        const char* label;
        const char* title;
        int w, h, min_w, min_h;
        bool accept_first_mouse;
        bool throttled;
        // Room for tooltips beside the page, which must not catch clicks.
        bool clicks_within_outline = false;
    };
    // After the label and title come the starting size, the smallest size and the flags. The
    // recorder row reads: 760 by 104, never below 620 by 70, takes the first click, is not
    // throttled in the background and catches clicks only within its outline. A row that leaves
    // out the last flag gets false.
    const Row overlays[] = {
        {"capture-picker", "Quillo Capture Picker", 1040, 720, 320, 240, true, false},
        {"recorder", "Quillo Recorder", 760, 104, 620, 70, true, false, true},
        {"recording-overlay", "Quillo Recording Overlay", 360, 104, 70, 70, true, false, true},
        {"screenshot-actions", "Quillo Screenshot", 176, 176, 176, 176, true, false},
        {"scrolling-capture-frame", "Quillo Scrolling Capture", 1040, 720, 320, 240, false, true},
        {"scrolling-capture-controls", "Quillo Scrolling Capture Controls", 232, 274, 232, 1, true, false},
    };
    std::vector<WindowConfig> out;
    WindowConfig main;
    main.label = "main";
    main.title = "Quillo";
    main.url = "index.html";
    main.width = 1040;
    main.height = 720;
    main.min_width = 900;
    main.min_height = 620;
    main.center = true;
    main.resizable = true;
    main.focus = true;
    // One title bar: the page's, which moves the window and carries its controls.
    main.decorations = false;
    main.shadow = true;
    main.title_bar_overlay = true;
    main.hidden_title = true;
    main.background_throttling = true;
    out.push_back(main);
    for (const auto& r : overlays) {
        WindowConfig c;
        c.label = r.label;
        c.title = r.title;
        // All windows load the same index.html; the query tells the page which one it is in, as in
        // index.html?window=recorder.
        c.url = std::string("index.html?window=") + r.label;
        c.width = r.w;
        c.height = r.h;
        c.min_width = r.min_w;
        c.min_height = r.min_h;
        c.center = false;
        c.resizable = false;
        // An overlay appears over whatever the user is working in, so it does not ask for the
        // keyboard focus as the main window does.
        c.focus = false;
        c.transparent = true;
        c.decorations = false;
        c.always_on_top = true;
        c.visible_on_all_workspaces = true;
        c.skip_taskbar = true;
        c.shadow = false;
        c.accept_first_mouse = r.accept_first_mouse;
        c.hidden_title = true;
        c.background_throttling = r.throttled;
        c.clicks_within_outline = r.clicks_within_outline;
        out.push_back(c);
    }
    return out;
}

// One grant for all the windows named in the patterns: each of them may call the full list of
// operations. Adding an operation for one window therefore opens it to the others as well.
shell::Capability page_grant() {
    shell::Capability c;
    c.window_patterns = {"capture-bounds",      "capture-picker",     "main",
                         "menu-bar-popover",    "recorder",           "recorder-camera",
                         "recording-overlay",   "screenshot-actions", "screenshot-editor-*",
                         "scrolling-capture-controls", "scrolling-capture-frame", "zoom-editor"};
    const char* ops[] = {
        // application information
        "app.name", "app.version", "app.identifier", "app.bundle_type", "app.shell_version",
        "app.supports_multiple_windows", "app.listen", "app.unlisten",
        // events
        "event.listen", "event.unlisten", "event.emit", "event.emit_to",
        // images
        "image.from_bytes", "image.from_path", "image.new", "image.rgba", "image.size",
        // paths
        "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.basename", "path.dirname",
        "path.extname", "path.is_absolute",
        // handles
        "resources.close",
        // menus
        "menu.new", "menu.default", "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.remove_at",
        "menu.get", "menu.items", "menu.popup", "menu.text", "menu.set_text", "menu.is_enabled", "menu.set_enabled",
        "menu.is_checked", "menu.set_checked", "menu.set_accelerator", "menu.set_icon", "menu.set_as_app_menu",
        "menu.set_as_window_menu", "menu.set_as_windows_menu", "menu.set_as_help_menu",
        // status items
        "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
        "tray.set_title", "tray.set_tooltip", "tray.set_menu", "tray.set_visible", "tray.set_show_menu_on_left_click",
        "tray.set_temp_dir_path",
        // web views
        "webview.get_all_webviews", "webview.webview_position", "webview.webview_size",
        "webview.internal_toggle_devtools",
        // windows, reading
        "window.get_all_windows", "window.current_monitor", "window.primary_monitor", "window.available_monitors",
        "window.monitor_from_point", "window.cursor_position", "window.inner_position", "window.outer_position",
        "window.inner_size", "window.outer_size", "window.scale_factor", "window.title", "window.theme",
        "window.is_visible", "window.is_focused", "window.is_minimized", "window.is_maximized",
        "window.is_fullscreen", "window.is_decorated", "window.is_resizable", "window.is_closable",
        "window.is_maximizable", "window.is_minimizable", "window.is_always_on_top", "window.is_enabled",
        "window.scene_identifier", "window.activity_name",
        // windows, changing
        "window.internal_toggle_maximize", "window.set_position", "window.start_dragging", "window.destroy",
        "window.start_resize_dragging", "window.minimize", "window.toggle_maximize", "window.close",
        "window.intercept_close", "window.set_outline", "window.composited",
        // native file drag
        "drag.start_drag",
        // URL opener
        "opener.open_url", "opener.reveal_item_in_dir",
        // process
        "process.exit", "process.restart",
        // updater
        "updater.check", "updater.download", "updater.install", "updater.download_and_install",
        // crash-report forwarding
        "crash.envelope", "crash.breadcrumb",
    };
    // The list holds short names; the shell's prefix is put on here, so a name in it must not
    // carry the prefix already.
    for (const char* op : ops) c.operations.insert(std::string(shell::kShellOperationPrefix) + op);
    // Limits the addresses the opener accepts to mail, telephone and web links; a file: address
    // matches none of these patterns.
    c.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return c;
}

// Names the local files that pages may load. The patterns are narrow on purpose: of the recordings
// only each thumbnail.jpg is covered, not the video beside it. A folder that cannot be determined
// only leaves its patterns out, so the launch goes on with fewer files readable.
std::vector<std::string> local_file_scope_patterns() {
    std::vector<std::string> out;
    auto data = paths::app_support_dir();
    if (data) {
        const std::string d = data->string();
        out.push_back(d + "/Screenshots/Temporary/**");
        out.push_back(d + "/Screenshots/Library/images/**");
        out.push_back(d + "/VideoSearch/frames/**");
        out.push_back(d + "/Recordings/**/thumbnail.jpg");
    }
    if (auto cache = paths::cache_dir(bs::app_identifier)) out.push_back(cache->string() + "/screenshot-drag/**");
    return out;
}

// Puts the whole context together and reports a bad build setting as an error instead of ending
// the process itself; create_context() decides what a failure means.
Result<shell::AppContext> inner(const shell::WebAssetTable& web) {
    shell::AppContext ctx;
    auto& cfg = ctx.config;
    cfg.product_name = std::string(kProductName);
    cfg.identifier = std::string(bs::app_identifier);
    // The version numbers written here do not last: those parsed from kVersion replace them below.
    cfg.package = {"Quillo", std::string(kVersion), 0, 5, 200, "Quillo", "Quillo desktop shell"};
    int major = -1, minor = -1, patch = -1;
    char rest = 0;
    // The trailing %c catches anything after the third number, so exactly three conversions means
    // a plain version. "1.2.3" gives 3 and passes, "1.2.3-beta" gives 4 and "1.2" gives 2, and
    // both are refused.
    if (std::sscanf(std::string(kVersion).c_str(), "%d.%d.%d%c", &major, &minor, &patch, &rest) != 3) {
        return fail("the version {} is not a semantic version", kVersion);
    }
    cfg.package.major = major;
    cfg.package.minor = minor;
    cfg.package.patch = patch;
    cfg.content_security_policy = content_security_policy();
    cfg.windows = built_in_windows();
    cfg.dev_url = std::string(bs::dev_server_url);
    // Checks the scheme only; whether the server answers is not looked at here.
    if (!cfg.dev_url.starts_with("http://") && !cfg.dev_url.starts_with("https://")) {
        return fail("the development server address {} is not a URL", cfg.dev_url);
    }
    // Keyed by plugin name, in the nested form of a JSON object. The updater gets two endpoints
    // and the public key for its signatures.
    cfg.plugin_settings = {
        {"deep-link", {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}}},
        {"updater",
         {{"endpoints",
           {std::string(bs::product_web_origin) + "/downloads/latest.json",
            std::string(bs::maker_web_origin) + "/releases/quillo"}},
          {"pubkey", std::string(bs::update_public_key)}}},
    };
    ctx.default_window_icon = std::span<const unsigned char>(kWindowIcon);
    ctx.capability = page_grant();
    ctx.assets.emplace(web);
    ctx.file_scope = shell::LocalFileScope(local_file_scope_patterns());
    return ctx;
}

// Reports an error and ends the process with code 101. Callers rely on its not returning: they go
// straight on to use the value whose absence they have just reported, with no return of their own.
void fatal(const std::string& message) {
    native_diagnostic::write_line("{}", message);
    // Sent (within the flush limit) before the exit; nothing while crash reporting is off.
    crash_reporting::capture_fatal_error(message);
    // Skips destructors and exit handlers, so whatever must still happen, such as sending the
    // report, has to come before this line.
    std::_Exit(101);
}

namespace {

// Shared by the context thread and its creator without a lock: the thread writes the result and
// the creator reads it only after joining. It starts as a failure, so a result never filled in
// cannot be taken for a context.
struct ContextJob {
    const shell::WebAssetTable* web;
    Result<shell::AppContext> result = fail("not run");
};

// Thread entry, called with a ContextJob. No exception may leave it, as that would terminate the
// program without a message, so each one becomes an error result that the creator reports.
void* context_thread(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    try {
        job->result = inner(*job->web);
    } catch (const std::exception& e) {
        job->result = fail("{}", e.what());
    } catch (...) {
        job->result = fail("unknown error");
    }
    return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
shell::AppContext create_context(const shell::WebAssetTable& web) {
    // The job can live on this stack because the function does not return before the thread has
    // been joined.
    ContextJob job{&web};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread, &job);
    pthread_attr_destroy(&attr);
    // Without a thread there is nothing to join; fatal() ends the process, so the join below is
    // never reached with an unset handle.
    if (rc != 0) fatal("failed to start the application context thread: a thread with an 8 MiB stack is not available");
    pthread_join(thread, nullptr);
    // The particular reason goes to the diagnostic output only; the message passed to fatal(), and
    // so to crash reporting, is the fixed one.
    if (!job.result) {
        native_diagnostic::write_line("{}", job.result.error().message);
        fatal("error: the application context failed while being created");
    }
    return std::move(*job.result);
}

}  // namespace

// One timer service for the whole process, made on the first call. The shared states and the
// set-up sequence are given this same object, so it has to outlive them, which a function-local
// static does.
TimerService& desktop_timers() {
    static RealTimerService timers("quillo-timer");
    return timers;
}

// Registers each shared state under its type, the key by which it is fetched later. TRY stops at
// the first failure and returns it, and run() then ends the launch.
Status register_states(shell::Builder& b) {
    // For states that need no constructor arguments. The type travels as a std::type_identity
    // value, because a template lambda cannot be given its type in angle brackets in an ordinary
    // call.
    auto add = [&]<class T>(std::type_identity<T>) -> Status { return b.manage<T>(std::make_shared<T>()); };
    TRY(add(std::type_identity<capture_picker::CapturePickerWindowState>{}));
    // One store, also under the interface that recording start and the floating windows read.
    auto targets = std::make_shared<capture_picker::RecordingCaptureTargetStore>();
    TRY(b.manage<capture_picker::RecordingCaptureTargetStore>(targets));
    // The interface type has to be spelled out: left to deduction, this would register the
    // concrete type a second time, and a look-up by interface would find nothing.
    TRY(b.manage<window_management::CaptureTargetStore>(targets));
    TRY(add(std::type_identity<capture_picker::ScreenCaptureWindowCandidateStore>{}));
    TRY(add(std::type_identity<window_management::RecorderWindowPlacementState>{}));
    TRY(add(std::type_identity<window_management::RecorderBarPositionState>{}));
    TRY(add(std::type_identity<window_management::ScreenshotActionsWindowState>{}));
    TRY(b.manage(std::make_shared<window_management::ReclaimableWindowLifecycleState>(desktop_timers())));
    // One store, also answering window management's question whether a recording runs.
    auto recordings = std::make_shared<recording_process::RecordingProcessStore>();
    TRY(b.manage<recording_process::RecordingProcessStore>(recordings));
    TRY(b.manage<window_management::RecordingControl>(recordings));
    TRY(add(std::type_identity<recording_process::RecordingShortcutContextStore>{}));
    TRY(add(std::type_identity<screenshot_artifacts::ScreenshotArtifactStore>{}));
    TRY(add(std::type_identity<screenshot::ScreenshotAuthStore>{}));
    // Lease wake-ups run on the desktop's timer thread; events go out once the application exists.
    TRY(b.manage<app_control::AppControlState>(std::make_shared<app_control::AppControlState>(
        app_control::QueueHost{&system_clock(), &desktop_timers(), nullptr})));
    // Held in a local because the screenshot road for the windows is built on the same flow; a
    // second ScreenshotFlowState would split the state between them.
    auto flow = std::make_shared<screenshot_flow::ScreenshotFlowState>();
    TRY(b.manage(flow));
    TRY(b.manage<window_management::ScreenshotRoad>(screenshot::make_window_road(flow)));
    TRY(b.manage(std::make_shared<scrolling_capture::ScrollingCaptureSessions>(desktop_timers())));
    TRY(add(std::type_identity<analytics_state::AnalyticsStateStore>{}));
    TRY(add(std::type_identity<screenshot_settings::ScreenshotSettingsStore>{}));
    TRY(add(std::type_identity<screenshot_shortcuts::ScreenshotShortcutRegistry>{}));
    TRY(add(std::type_identity<zoom::ZoomExportSinks>{}));
    TRY(add(std::type_identity<zoom::ZoomSaveDestinations>{}));
    TRY(add(std::type_identity<zoom_mcp::ZoomMcpState>{}));
    return {};
}

// Returns only when the build itself ends the launch with an exit code, as for a second launch;
// after the event loop the process ends inside this function.
int run(const Options& options) {
    // From here on, writing to a socket or pipe whose other end has closed fails with EPIPE
    // instead of killing the process.
    ignore_sigpipe();
#ifdef QUILLO_ACCOUNT_TEST_ROUTES
    // Test builds: end-to-end runs point the product's hosts at their loopback fakes.
    api_transport::set_test_route_from_environment();
#endif
    // 2. Crash reporting, kept for the whole run.
    std::string_view dsn = bs::crash_report_dsn;
#ifdef QUILLO_ACCOUNT_TEST_ROUTES
    // Test builds: end-to-end runs report to their loopback crash-report fake.
    if (const char* test_dsn = std::getenv("QUILLO_TEST_CRASH_REPORT_DSN"); test_dsn && *test_dsn && test_hooks::allowed()) {
        dsn = test_dsn;
    }
#endif
    // Started this early so that later failures can be reported. The result may be a success that
    // holds nothing, which is why the page plugin is added only after a test of *guard.
    auto guard = crash_reporting::start(dsn);
    if (!guard) fatal("error while starting Quillo: " + guard.error().message);

    // 3. The command table, once, before the shell.
    auto table = std::make_shared<const command_table::CommandTable>(command_table::build());

    // 4. Plugins in their fixed order.
    shell::Builder builder;
    char cwd_buf[4096];
    // An unreadable working directory, or a path too long for the buffer, becomes an empty string
    // and does not stop the launch.
    std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
    // First of the plugins, which initialise in order: a second launch hands over its arguments
    // and ends before the others, such as the global shortcuts, do any work.
    builder.plugin(std::make_unique<shell::SingleInstancePlugin>(
        std::string(bs::app_identifier), shell::Handover{options.args, cwd},
        // A second launch's deep links go to the open-URL handler; nothing else of the hand-over is used.
        [](shell::Application& app, shell::Handover h) { setup::deliver_second_launch(app, h.args); },
        std::chrono::milliseconds(2000),
        // A link the running program would refuse is not handed over: this launch says why and fails.
        [](const shell::Handover& h) { return setup::refused_launch_links(h.args); }));
    for (const char* name : {"deep-link", "opener"}) builder.plugin(std::make_unique<shell::SlotPlugin>(name));
    // No shortcuts at creation: the screenshot shortcuts are registered by the set-up sequence.
    builder.plugin(std::make_unique<shell::GlobalShortcutPlugin>(setup::shortcut_handler()));
    builder.plugin(std::make_unique<shell::SlotPlugin>("process"));
    builder.plugin(std::make_unique<shell::FileDragPlugin>());
    builder.plugin(updater::make_plugin());

    // 5. The shared states.
    if (auto s = register_states(builder); !s) fatal("error while building Quillo: " + s.error().message);

    // 6. Crash reporting for pages, only when native crash reporting runs.
    if (*guard) {
        if (auto p = crash_reporting::page_plugin()) builder.plugin(std::move(p));
    }

    // 7. Command dispatch, set-up sequence and window events.
    builder.on_command(table->dispatch);
    setup::SetupOptions setup_options;
    // The arguments are sorted twice, into links to open and strays, and the set-up sequence
    // receives both along with the shared timers.
    setup_options.launch_urls = setup::launch_urls_from_args(options.args);
    setup_options.stray_args = setup::stray_launch_args(options.args);
    setup_options.timers = &desktop_timers();
    auto sequence = setup::sequence(table, std::move(setup_options));
    // Captures copies, so the handler does not depend on these locals when it runs later, from the
    // event loop. The caller's after_setup runs only if the sequence succeeded, and an empty one
    // is skipped.
    builder.on_setup([sequence, after = options.after_setup](shell::Application& app) -> Status {
        TRY(sequence(app));
        if (after) after(app);
        return {};
    });
    builder.on_window_event(setup::window_event_handler());
    builder.on_run_event(setup::run_event_handler());

    // 8. The application context, on its own thread.
    if (!options.web) fatal("error while building Quillo: no built-in web files");
    shell::AppContext context = create_context(*options.web);

    // 9. Build: the plugins initialise in order; a second launch ends here.
    shell::GtkBackendOptions gtk;
    auto data = paths::app_support_dir();
    // The data folder is required, since the web views' storage lies in it; the cache folder
    // further down is optional.
    if (!data) fatal("error while building Quillo: " + data.error().message);
    // Our folders are private before anything (the web views' storage first) writes in them;
    // what earlier versions left readable is tightened off the main thread.
    if (auto own = paths::make_own_folders_private(bs::app_identifier); !own)
        native_diagnostic::write_line("Quillo: {}", own.error().message);
    // The walk through existing files may take long, so it does not hold up the start. The lambda
    // captures nothing and the thread is detached, so no one needs to wait for it; if it cannot be
    // started, the launch goes on without it.
    if (auto tighten = start_thread("quillo-private-folders", [] {
            for (auto folder : {paths::app_support_dir(), paths::cache_dir(bs::app_identifier),
                                paths::logs_dir(bs::app_identifier)}) {
                // The logs folder is a subfolder of one of ours, so its parent is walked instead:
                // for a path ending in quillo/logs, everything under quillo is covered.
                if (folder) paths::tighten_tree(folder->filename() == "logs" ? folder->parent_path() : *folder);
            }
        })) {
        tighten->detach();
    }
    gtk.data_dir = *data / "WebKit" / "WebsiteData";
    if (auto cache = paths::cache_dir(bs::app_identifier)) gtk.cache_dir = *cache / "WebKit";
    gtk.map_after_page_mounted = true;
    auto backend = shell::GtkBackend::create(std::move(gtk));
    if (!backend) fatal("error while building Quillo: " + backend.error().message);
    // Signals end the program as Quit does, once the build has decided this launch runs.
    std::unique_ptr<exit_signals::Watcher> signals;
    // The build works with the backend by reference, so the backend stays owned by this function
    // for as long as the application runs.
    auto built = builder.build(**backend, std::move(context));
    if (!built) fatal("error while building Quillo: " + built.error().message);
    // An ordinary return, so the crash-report guard and the other locals are destroyed on the way
    // out.
    if (built->exit_code) return *built->exit_code;
    shell::Application& app = *built->app;
    shell::Backend* loop = backend->get();
    // Whichever signal comes first, the loop is asked to exit with code 0. The raw pointer stays
    // valid on the watcher's thread because the backend is not destroyed before the process ends.
    // No limit or end_now is given, so the 9 second limit and the default forced end apply.
    if (auto watcher = exit_signals::install({.begin_exit = [loop](int) { loop->exit(0); }})) {
        signals = std::move(*watcher);
    } else {
        // Not fatal: the program runs on, and a signal then does not go through the ordinary exit.
        native_diagnostic::write_line("Quillo exit: {}", watcher.error().message);
    }
    // Local search follows the screenshot settings: installed before any page can ask for it.
    if (auto settings = app.state<screenshot_settings::ScreenshotSettingsStore>()) {
        screenshot_search::read_settings_from(settings);
        // Lets a change of the setting switch search on or off while the program runs.
        settings->switch_offline_search = [](bool enabled) { screenshot_search::set_enabled(enabled); };
    }
    screenshot_search::install(screenshot_search::default_dependencies(screenshot_search::read_search_settings));
    recording_storage::install_video_search(screenshot_search::storage_link());
    screenshot::install(app);
    // The queue was registered with no emitter, as there was no application to send through yet.
    // The lambda may hold the application by reference because the process ends without destroying
    // it.
    if (auto queue = app.state<app_control::AppControlState>()) {
        queue->set_emitter([&app](std::string_view event) -> Status {
            app.emit(event, nullptr);
            return {};
        });
    }

    // 10. Older log storage, before any window exists.
    legacy_debug_logs::cleanup(app);

    // 11. The event loop: declared windows, then the set-up sequence.
    int code = app.run();
    // Has to come before the guard is reset below, or a failure of the event loop would miss the
    // flush.
    if (const auto& failed = app.fatal_error()) crash_reporting::capture_fatal_error(*failed);
    // 12. Pending crash reports are flushed as the guard goes.
    guard->reset();
    // The shell's clean-up has run (the single-instance socket is gone). Threads of the program (a
    // recording's supervision, uploads, timers) may still be at work with the application, so the
    // process ends here rather than tearing the application down under them.
    std::fflush(nullptr);
    // _Exit writes out no stdio buffers and runs no destructors, hence the explicit flush just
    // above and the guard's reset before it. Any clean-up added to this function must be called by
    // hand before this point.
    std::_Exit(code);
}

}  // namespace quillo::desktop::run
