#include "app/app_control.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "quillo/common/ascii.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/files.h"
#include "quillo/common/paths.h"
#include "quillo/common/url.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::app_control {

// ---- records ----

std::string_view json_text(ScreenshotOutputPreset p) {
    // There is no default label, so a compiler can warn when an enumerator is added without a
    // case. The return below the switch covers values outside the enum.
    switch (p) {
        case ScreenshotOutputPreset::default_preset: return "default";
        case ScreenshotOutputPreset::copy: return "copy";
        case ScreenshotOutputPreset::save: return "save";
        case ScreenshotOutputPreset::upload: return "upload";
    }
    return "default";
}

std::string_view json_text(AppControlSettingsSection s) {
    switch (s) {
        case AppControlSettingsSection::app: return "app";
        case AppControlSettingsSection::recording: return "recording";
        case AppControlSettingsSection::screenshot: return "screenshot";
    }
    return "app";
}

// These texts appear in the written requests, in binding_types and at the start of each duplicate
// key, so changing one changes all three.
std::string_view json_text(AppControlActionKind k) {
    switch (k) {
        case AppControlActionKind::capture_area: return "capture-area";
        case AppControlActionKind::capture_scrolling: return "capture-scrolling";
        case AppControlActionKind::capture_fullscreen: return "capture-fullscreen";
        case AppControlActionKind::capture_history: return "capture-history";
        case AppControlActionKind::start_recording: return "start-recording";
        case AppControlActionKind::stop_recording: return "stop-recording";
        case AppControlActionKind::open_recordings: return "open-recordings";
        case AppControlActionKind::open_screenshots: return "open-screenshots";
        case AppControlActionKind::open_settings: return "open-settings";
        case AppControlActionKind::open_debug_logs: return "open-debug-logs";
    }
    return "capture-history";
}

// These names end up in request_key, where they must differ from each other within an enum.
std::string_view debug_name(ScreenshotOutputPreset p) {
    switch (p) {
        case ScreenshotOutputPreset::default_preset: return "Default";
        case ScreenshotOutputPreset::copy: return "Copy";
        case ScreenshotOutputPreset::save: return "Save";
        case ScreenshotOutputPreset::upload: return "Upload";
    }
    return "Default";
}

std::string_view debug_name(AppControlSettingsSection s) {
    switch (s) {
        case AppControlSettingsSection::app: return "App";
        case AppControlSettingsSection::recording: return "Recording";
        case AppControlSettingsSection::screenshot: return "Screenshot";
    }
    return "App";
}

// Relies on the order of the enumerators: whatever is declared up to start_recording counts as a
// capture. A kind inserted before it would also begin to suppress reopening of the window.
bool is_capture_kind(AppControlActionKind k) { return k <= AppControlActionKind::start_recording; }

// Describes the JSON shape of a request as data. The field lists are written by hand, so a field
// added to write_request_json has to be added here too.
nlohmann::ordered_json binding_types() {
    using oj = nlohmann::ordered_json;
    auto literal = [](std::string_view text) { return oj{{"literal", text}}; };
    auto ref = [](std::string_view name) { return oj{{"ref", name}}; };
    auto field = [](std::string_view key, oj type) { return oj{{"key", key}, {"type", std::move(type)}}; };
    // Takes the texts from json_text, so the described literals cannot drift from the written
    // ones.
    auto literals = [&]<class E>(std::initializer_list<E> values) {
        oj u = oj::array();
        for (E v : values) u.push_back(literal(json_text(v)));
        return oj{{"union", std::move(u)}};
    };
    using P = ScreenshotOutputPreset;
    using S = AppControlSettingsSection;
    using K = AppControlActionKind;
    oj shapes = oj::array();
    for (K k : {K::capture_area, K::capture_scrolling, K::capture_fullscreen, K::capture_history, K::start_recording,
                K::stop_recording, K::open_recordings, K::open_screenshots, K::open_settings, K::open_debug_logs}) {
        // The array is named explicitly because nlohmann's brace lists choose between array and
        // object by their content.
        oj fields = oj::array({field("kind", literal(json_text(k)))});
        // Also depends on enumerator order: the three kinds up to capture_fullscreen carry an
        // output.
        if (k <= K::capture_fullscreen) fields.push_back(field("output", ref("ScreenshotOutputPreset")));
        if (k == K::open_settings) fields.push_back(field("section", ref("AppControlSettingsSection")));
        shapes.push_back({{"object", std::move(fields)}});
    }
    oj request = oj::array({field("id", {{"primitive", "string"}}), field("source", ref("AppControlSource")),
                            field("action", ref("AppControlAction")), field("receivedAtMs", {{"primitive", "u64"}})});
    return oj::array({
        {{"name", "ScreenshotOutputPreset"}, {"type", literals({P::default_preset, P::copy, P::save, P::upload})}},
        {{"name", "AppControlSettingsSection"}, {"type", literals({S::app, S::recording, S::screenshot})}},
        {{"name", "AppControlSource"}, {"type", literal("deep-link")}},
        {{"name", "AppControlAction"}, {"type", {{"union", std::move(shapes)}}}},
        {{"name", "AppControlRequest"}, {"type", {{"object", std::move(request)}}}},
    });
}

// These kinds make handle_opened_urls show the main window. They are named one by one, so a new
// open kind has to be added here by hand.
bool is_open_kind(AppControlActionKind k) {
    return k == AppControlActionKind::open_recordings || k == AppControlActionKind::open_screenshots ||
           k == AppControlActionKind::open_settings || k == AppControlActionKind::open_debug_logs;
}

// No request gives the JSON text null. An output or section that is not set is left out rather
// than written as null, so a plain action has just its kind.
std::string write_request_json(const std::optional<AppControlRequest>& request) {
    if (!request) return "null";
    nlohmann::ordered_json action;
    action["kind"] = json_text(request->action.kind);
    if (request->action.output) action["output"] = json_text(*request->action.output);
    if (request->action.section) action["section"] = json_text(*request->action.section);
    nlohmann::ordered_json j;
    j["id"] = request->id;
    j["source"] = "deep-link";
    j["action"] = std::move(action);
    j["receivedAtMs"] = request->received_at_ms;
    return j.dump();
}

// Two actions are duplicates when these keys are equal, for example "capture-area:Copy". A link
// without a query and one with output=default give the same key, since parse_output maps both to
// the default preset.
std::string request_key(const AppControlAction& action) {
    std::string key(json_text(action.kind));
    if (action.output) key += fmt::format(":{}", debug_name(*action.output));
    if (action.section) key += fmt::format(":{}", debug_name(*action.section));
    return key;
}

// ---- queue ----

namespace {

// Yields 0 when the clock has been set back: with now 5 and then 8, unsigned subtraction would
// wrap to a huge age and end leases and duplicate windows at once.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::uint64_t wall_ms(const Clock& clock) { return static_cast<std::uint64_t>(clock.unix_ms_now()); }

// True only while the same id is still in flight and its latest claim is at least lease_ms old. A
// second claim of that id restarts the age, so a timer from the first one finds nothing expired. A
// queue that cannot be reached counts as not expired.
bool lease_expired(const Guarded<AppControlQueue>& queue, const Clock& clock, std::string_view id,
                   std::uint64_t lease_ms) {
    auto r = queue.with([&](const AppControlQueue& q) {
        return q.in_flight && q.in_flight->request.id == id &&
               age(wall_ms(clock), q.in_flight->claimed_at_ms) >= lease_ms;
    });
    return r.value_or(false);
}

}  // namespace

AppControlState::AppControlState(QueueHost host)
    : host_(std::move(host)),
      queue_(std::make_shared<Guarded<AppControlQueue>>(std::string(kQueueUnavailable))) {}

std::uint64_t AppControlState::now_ms() const { return wall_ms(*host_.clock); }

// Hands out at most one request at a time. No value means either that nothing is pending or that
// another claim still holds its lease; the caller cannot tell which.
Result<std::optional<AppControlRequest>> AppControlState::claim() {
    const std::uint64_t lease_ms = static_cast<std::uint64_t>(host_.lease.count());
    auto claimed = TRY(queue_->with([&](AppControlQueue& q) -> std::optional<AppControlRequest> {
        const std::uint64_t now = now_ms();
        if (q.in_flight) {
            if (age(now, q.in_flight->claimed_at_ms) < lease_ms) return std::nullopt;
            // An expired request goes back to the front and is taken again just below, with its
            // old id and receive time but a new claim time. Later requests therefore never
            // overtake it.
            q.pending.push_front(std::move(q.in_flight->request));
            q.in_flight.reset();
        }
        if (q.pending.empty()) return std::nullopt;
        AppControlRequest next = std::move(q.pending.front());
        q.pending.pop_front();
        q.in_flight = AppControlInFlightRequest{next, now};
        return next;
    }));
    // Done after the access to the queue has ended, so the timer code is not called from inside
    // it.
    if (claimed) schedule_lease_wakeup(claimed->id);
    return claimed;
}

// The id must be that of the request in flight, so an acknowledgement for an earlier request
// cannot release the current one. Expiry is not checked: a late acknowledgement still counts until
// claim() has moved on to another request.
Status AppControlState::complete(std::string_view id) {
    return queue_->with([&](AppControlQueue& q) -> Status {
        if (!q.in_flight) return fail(std::string(kNothingInFlight));
        if (q.in_flight->request.id != id) return fail(std::string(kAckMismatch));
        q.in_flight.reset();
        return {};
    });
}

void AppControlState::schedule_lease_wakeup(std::string id) {
    // Without timers an expired request is not lost; it just waits for the next claim() with no
    // event to prompt it.
    if (host_.timers == nullptr) return;
    // The task keeps its own handles: it may outlive nothing but the queue it tests.
    auto queue = queue_;
    // A plain pointer, unlike the shared queue, so the clock has to outlive every scheduled task.
    const Clock* clock = host_.clock;
    auto emit = host_.emit_to_all;
    const auto lease_ms = static_cast<std::uint64_t>(host_.lease.count());
    host_.timers->schedule_after(host_.lease, [queue, clock, emit, lease_ms, id = std::move(id)] {
        // If the request was completed or claimed again in the meantime, the task ends silently.
        // Otherwise it only sends the event; moving the request back is left to claim().
        if (!lease_expired(*queue, *clock, id, lease_ms)) return;
        if (!emit) return;
        if (auto sent = emit(kPendingEvent); !sent)
            native_diagnostic::write_line("Could not emit app-control lease wake-up event: {}", sent.error().message);
    });
}

bool AppControlState::in_flight_lease_is_expired(std::string_view id) const {
    return lease_expired(*queue_, *host_.clock, id, static_cast<std::uint64_t>(host_.lease.count()));
}

// Looks at captures that are waiting or in flight, not at completed ones. The limit is inclusive,
// and it runs from the time of receipt rather than of the claim. An unreachable queue gives false,
// so nothing is suppressed.
bool AppControlState::has_recent_reopen_suppressing_request() const {
    auto r = queue_->with([&](const AppControlQueue& q) {
        const std::uint64_t now = now_ms();
        auto suppresses = [&](const AppControlRequest& r) {
            return is_capture_kind(r.action.kind) && age(now, r.received_at_ms) <= kReopenSuppressMs;
        };
        for (const auto& r : q.pending)
            if (suppresses(r)) return true;
        return q.in_flight && suppresses(q.in_flight->request);
    });
    return r.value_or(false);
}

bool AppControlState::startup_launch_intent_is_handled() const {
    // Falls back to "handled" when the queue cannot be reached.
    return queue_->with([](const AppControlQueue& q) { return q.startup_launch_intent_handled; }).value_or(true);
}

void AppControlState::mark_startup_launch_intent_handled() {
    (void)queue_->with([](AppControlQueue& q) { q.startup_launch_intent_handled = true; });
}

// The duplicate test comes before the limit, so a repeat is reported as a duplicate even when the
// queue is full. A request refused for lack of room leaves no entry in recent, so trying again is
// not taken for a repeat.
Result<EnqueueOutcome> AppControlState::enqueue(const AppControlAction& action) {
    return queue_->with([&](AppControlQueue& q) -> EnqueueOutcome {
        const std::uint64_t now = now_ms();
        // Entries are appended as they arrive, so the oldest is in front and the loop can stop at
        // the first one young enough. An entry exactly kDuplicateWindowMs old still counts.
        while (!q.recent.empty() && age(now, q.recent.front().received_at_ms) > kDuplicateWindowMs)
            q.recent.pop_front();
        std::string key = request_key(action);
        // A repeat does not renew the entry's time, so the window runs from the accepted request.
        // It applies even if that request has been completed since.
        for (const auto& r : q.recent)
            if (r.key == key) return EnqueueOutcome::duplicate;
        // The request in flight takes up a place too: kQueueLimit - 1 pending and one in flight
        // are full. That leaves room for claim() to put it back without passing the limit.
        if (q.pending.size() + (q.in_flight ? 1 : 0) > kQueueLimit - 1) return EnqueueOutcome::queue_full;
        q.request_counter += 1;
        // After the counter wraps round, 0 is skipped and never appears in an id.
        if (q.request_counter == 0) q.request_counter = 1;
        q.recent.push_back({key, now});
        while (q.recent.size() > kRecentLimit) q.recent.pop_front();
        q.pending.push_back({fmt::format("deep-link-{}", q.request_counter), action, now});
        return EnqueueOutcome::queued;
    });
}

// ---- deep-link intake ----

namespace {

struct PathRow {
    std::string_view path;
    AppControlActionKind kind;
    std::string_view key;  // the one allowed query key, or empty
};

// The single list of accepted paths. validate_deep_link branches on the key text, so a new key
// needs a branch there as well; otherwise its value would be accepted and then dropped.
constexpr PathRow kPaths[] = {
    {"/capture-area", AppControlActionKind::capture_area, "output"},
    {"/capture-scrolling", AppControlActionKind::capture_scrolling, "output"},
    {"/capture-fullscreen", AppControlActionKind::capture_fullscreen, "output"},
    {"/capture-history", AppControlActionKind::capture_history, ""},
    {"/start-recording", AppControlActionKind::start_recording, ""},
    {"/stop-recording", AppControlActionKind::stop_recording, ""},
    {"/open-recordings", AppControlActionKind::open_recordings, ""},
    {"/open-screenshots", AppControlActionKind::open_screenshots, ""},
    {"/open-settings", AppControlActionKind::open_settings, "section"},
    {"/open-debug-logs", AppControlActionKind::open_debug_logs, ""},
};

// Matches the whole path exactly, including case, so "/open-settings/" is not found. The pointer
// refers to the constant table and stays valid.
const PathRow* find_path(std::string_view path) {
    for (const auto& row : kPaths)
        if (row.path == path) return &row;
    return nullptr;
}

// A link without a query passes for every path. Otherwise each pair must use the row's one key,
// once: "output=copy&output=save" fails at the second pair, and a row with an empty key refuses
// every pair.
Result<ParsedQuery> parse_query(const url::Url& u, const PathRow& row) {
    ParsedQuery parsed;
    if (!u.query) return parsed;
    for (auto& [key, value] : url::parse_form_urlencoded(*u.query)) {
        if (key.empty()) return fail("Query keys must not be empty.");
        if (row.key.empty() || key != row.key) return fail("Unsupported query key.");
        // Looked up before the key is moved into the list on the next line.
        if (parsed.value(key)) return fail("Duplicate query key.");
        parsed.pairs.emplace_back(std::move(key), std::move(value));
    }
    return parsed;
}

}  // namespace

std::optional<std::string> ParsedQuery::value(std::string_view key) const {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return std::nullopt;
}

Status validate_path(std::string_view path) {
    if (find_path(path) == nullptr) return fail("Unsupported URL path.");
    return {};
}

// Only a missing value means the default. An empty one, as in "output=", is refused, and so is
// "Copy", because case matters.
Result<ScreenshotOutputPreset> parse_output(const std::optional<std::string>& text) {
    if (!text || *text == "default") return ScreenshotOutputPreset::default_preset;
    if (*text == "copy") return ScreenshotOutputPreset::copy;
    if (*text == "save") return ScreenshotOutputPreset::save;
    if (*text == "upload") return ScreenshotOutputPreset::upload;
    return fail("Unsupported screenshot output.");
}

// Follows the same rule as parse_output, with "app" as the section for a missing value.
Result<AppControlSettingsSection> parse_settings_section(const std::optional<std::string>& text) {
    if (!text || *text == "app") return AppControlSettingsSection::app;
    if (*text == "recording") return AppControlSettingsSection::recording;
    if (*text == "screenshot") return AppControlSettingsSection::screenshot;
    return fail("Unsupported settings section.");
}

// Checks run from the raw text to the parsed parts and stop at the first failure, so the caller
// gets one reason. An action is returned only when the scheme, host, path and query have all
// passed.
Result<AppControlAction> validate_deep_link(std::string_view text) {
    if (text.size() > kUrlMaxBytes) return fail("URL is too long.");
    const std::string lowered = ascii::lower(text);
    // Has to look at the raw text, since URL parsers commonly resolve dot segments:
    // "/x/../capture-area" could come out as "/capture-area". The search covers the query too.
    if (lowered.find("/.") != std::string::npos) return fail("Dot path segments are not allowed.");
    // Searched in the lowered copy, so "%2E" is found as well as "%2e".
    for (std::string_view enc : {"%2e", "%2f", "%5c"})
        if (lowered.find(enc) != std::string::npos) return fail("Encoded path characters are not allowed.");
    // Parses the original text, not the lowered copy, so the query values keep their case.
    auto parsed = url::parse(text);
    if (!parsed) return fail("Malformed URL: {}", parsed.error().message);
    const url::Url& u = *parsed;
    if (u.scheme != "quillo") return fail("Unsupported URL scheme.");
    if (!u.host || *u.host != "app") return fail("Unsupported URL host.");
    if (!u.username.empty() || !u.password.empty()) return fail("URL userinfo is not allowed.");
    if (u.port) return fail("URL ports are not allowed.");
    if (u.fragment) return fail("URL fragments are not allowed.");
    const std::string path = u.pathname();
    TRY(validate_path(path));
    // Cannot be null here, because validate_path has just found the same path.
    const PathRow& row = *find_path(path);
    ParsedQuery query = TRY(parse_query(u, row));
    if (row.key == "output")
        return AppControlAction::capture(row.kind, TRY(parse_output(query.value("output"))));
    if (row.key == "section") return AppControlAction::settings(TRY(parse_settings_section(query.value("section"))));
    return AppControlAction::plain(row.kind);
}

DeepLinkIntakeResult enqueue_deep_link_urls(AppControlState& state, const WindowHost& windows,
                                            const std::vector<std::string>& urls) {
    DeepLinkIntakeResult result;
    bool capture_seen = false;
    // Links past kUrlsPerCall are neither looked at nor counted. The examined count includes links
    // that are then rejected.
    for (std::size_t i = 0; i < urls.size() && i < kUrlsPerCall; ++i) {
        ++result.examined;
        auto action = validate_deep_link(urls[i]);
        if (!action) {
            native_diagnostic::write_line("Rejected Quillo deep link: {}", action.error().message);
            continue;
        }
        // Both flags are set before the link is queued, so a duplicate or a link refused by a full
        // queue still affects the window handling.
        capture_seen = capture_seen || is_capture_kind(action->kind);
        result.open_action_seen = result.open_action_seen || is_open_kind(action->kind);
        auto outcome = state.enqueue(*action);
        if (!outcome) {
            native_diagnostic::write_line("Rejected Quillo deep link: {}", outcome.error().message);
            continue;
        }
        switch (*outcome) {
            case EnqueueOutcome::queued: ++result.enqueued; break;
            case EnqueueOutcome::duplicate: native_diagnostic::write_line("Ignored duplicate Quillo deep link."); break;
            case EnqueueOutcome::queue_full:
                native_diagnostic::write_line("Rejected Quillo deep link: app-control queue is full.");
                break;
        }
    }
    // A rejected link is enough to mark the launch as handled; an empty list is not.
    if (result.examined >= 1) state.mark_startup_launch_intent_handled();
    // Comes before the event below, so suppression is already in place when the consumer wakes up
    // and starts a capture.
    if (capture_seen && windows.suppress_window_transition_reopen) windows.suppress_window_transition_reopen();
    // One event is sent however many links were queued, so its receiver has to go on claiming
    // after the first request.
    if (result.enqueued >= 1 && state.host().emit_to_all) {
        if (auto sent = state.host().emit_to_all(kPendingEvent); !sent)
            native_diagnostic::write_line("Could not emit app-control wake-up event: {}", sent.error().message);
    }
    return result;
}

void show_main_window(const WindowHost& windows, std::string_view failure_line) {
    // When this hook reports true, the function stops before the reopen debt is cleared. The hooks
    // are optional, so each is tested before it is called.
    if (windows.suppress_main_window_open_for_screenshot_capture_or_transition_if_needed &&
        windows.suppress_main_window_open_for_screenshot_capture_or_transition_if_needed())
        return;
    if (windows.clear_screenshot_reopen_debt_for_explicit_main_window_open)
        windows.clear_screenshot_reopen_debt_for_explicit_main_window_open();
    if (!windows.show_main_window_inner) return;
    if (auto shown = windows.show_main_window_inner("show-main-window command"); !shown)
        native_diagnostic::write_line("{}: {}", failure_line, shown.error().message);
}

void handle_opened_urls(AppControlState& state, const WindowHost& windows, const std::vector<std::string>& urls) {
    auto result = enqueue_deep_link_urls(state, windows, urls);
    // One valid open action among the links is enough to show the window; captures alone leave it
    // as it is.
    if (!result.open_action_seen) return;
    show_main_window(windows, "Could not show Quillo main window for deep link");
}

// ---- updater relaunch marker ----

namespace {

// The age must stay below this: a marker 119,999 ms old is accepted, one of 120,000 ms is not.
constexpr std::uint64_t kMarkerFreshMs = 120'000;
constexpr std::string_view kVisibleLine = "main-window-visible";
// Far more than the two short lines it ever holds; a larger file is not ours.
constexpr std::size_t kMarkerMaxBytes = 64 * 1024;

std::string_view trim(std::string_view s) { return paths::trim_white_space(s); }

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // std::from_chars takes no plus sign, so a single leading one is removed first.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Refuses trailing characters, as in "12x", and numbers too large for 64 bits.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Writes the current time in milliseconds and, if the window was visible, a second line saying so.
// The folder is created first because the marker is written inside it.
Status prepare_updater_relaunch(const std::filesystem::path& data_dir, bool main_window_visible, const Clock& clock) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail("Could not create Quillo app support dir: {}", ec.message());
    std::string content = std::to_string(wall_ms(clock));
    if (main_window_visible) content += fmt::format("\n{}", kVisibleLine);
    if (auto w = files::write_atomic(data_dir / kRelaunchMarkerName, content); !w)
        return fail("Could not write updater relaunch marker: {}", w.error().message);
    return {};
}

Status prepare_updater_relaunch(bool main_window_visible, const Clock& clock) {
    auto dir = TRY(paths::app_support_dir());
    return prepare_updater_relaunch(dir, main_window_visible, clock);
}

// Returns 0 for no usable marker, 1 for a fresh one and 2 for a fresh one that records a visible
// window.
std::uint8_t consume_updater_relaunch_marker(const std::filesystem::path& data_dir, const Clock& clock) {
    const auto path = data_dir / kRelaunchMarkerName;
    auto text = files::read_file(path, kMarkerMaxBytes);
    // Returns before the removal below, so a file that is too large or not valid UTF-8 stays on
    // disk.
    if (!text || !utf8::is_valid(*text)) return 0;
    std::error_code ec;
    // Removed before its content is judged, so a stale or malformed marker is not read again at
    // the next start. A failed removal is ignored.
    std::filesystem::remove(path, ec);
    const std::uint64_t now = wall_ms(clock);

    // The views point into text, which has to stay alive and unchanged while they are used.
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (true) {
        auto nl = rest.find('\n');
        // Without a newline, substr takes all that is left. At least one line is added even for an
        // empty file, so lines.front() is valid.
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::string_view first = trim(lines.front());
    if (first.empty()) return 0;
    auto written = parse_u64(first);
    // A time ahead of the clock has age 0 and so counts as fresh.
    if (!written || age(now, *written) >= kMarkerFreshMs) return 0;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (trim(lines[i]) == kVisibleLine) return 2;
    return 1;
}

std::uint8_t consume_updater_relaunch_marker(const Clock& clock) {
    auto dir = paths::app_support_dir();
    // An unknown support folder is treated like a missing marker, whereas prepare_updater_relaunch
    // reports it as an error.
    if (!dir) return 0;
    return consume_updater_relaunch_marker(*dir, clock);
}

}  // namespace quillo::desktop::app_control
