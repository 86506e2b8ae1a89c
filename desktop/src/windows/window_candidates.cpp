/*
 * Turns the capture helper's JSON window list into candidates and later matches one of them to a
 * point on the screen. Loading runs the helper, turns a failed run into an error, then parses the
 * output and passes each entry through convert, which drops what can't be offered; commit stores
 * either outcome in the guarded cache. Picking walks the live stack below the picker, settles on
 * the front foreign window under the point, and looks it up in the candidates it was handed, so a
 * window absent from that list can't be picked. A separate check confirms that a picker window id
 * belongs to the expected process and is on screen.
 */
#include "windows/window_candidates.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "quillo/build_settings.h"
#include "quillo/common/utf8.h"
#include "windows/capture_services.h"

namespace quillo::desktop::capture_picker {

namespace {

using json::Value;

// Bytes that aren't valid UTF-8 are replaced by the round trip, so what comes out can be parsed
// and put in messages as text.
std::string lossy(std::string_view bytes) { return utf8::encode(utf8::decode_lossy(bytes)); }
std::string trimmed(std::string_view text) { return std::string(utf8::trim_white_space(text)); }

struct OwningApplication {
    std::string name, bundle_id;
    std::int32_t pid = 0;
};
struct WindowEntry {
    std::uint32_t window_id = 0;
    CaptureBounds frame;
    std::optional<std::string> title;
    std::optional<OwningApplication> owner;
};
struct WindowList {
    std::string generated_at;
    std::string screen_recording;
    std::vector<WindowEntry> windows;
    std::optional<std::string> error;
};

// All three fields are required, so an owner is either complete or an error. Blank name and bundle
// id strings still get through here; convert deals with them.
Result<OwningApplication> read_owner(const Value& v) {
    auto r = TRY(v.record("struct ScreenCaptureOwningApplicationPayload", {"name", "bundleID", "pid"}));
    OwningApplication o;
    o.name = TRY(r.required<std::string>("name"));
    o.bundle_id = TRY(r.required<std::string>("bundleID"));
    o.pid = TRY(r.required<std::int32_t>("pid"));
    return o;
}

Result<WindowEntry> read_entry(const Value& v) {
    auto r = TRY(v.record("struct ScreenCaptureWindowPayload", {"windowID", "frame", "title", "owningApplication"}));
    WindowEntry e;
    e.window_id = TRY(r.required<std::uint32_t>("windowID"));
    e.frame = TRY(r.required<CaptureBounds>("frame"));
    e.title = TRY(r.optional<std::string>("title"));
    e.owner = TRY(r.optional("owningApplication", read_owner));
    return e;
}

Result<WindowList> read_list(const Value& v) {
    auto r = TRY(v.record("struct ScreenCaptureWindowListPayload", {"generatedAt", "permission", "windows", "error"}));
    WindowList list;
    list.generated_at = TRY(r.required<std::string>("generatedAt"));
    // Kept as the raw string: read_window_list acts only on "denied", and other values pass.
    list.screen_recording = TRY(r.required("permission", [](const Value& p) -> Result<std::string> {
        auto pr = TRY(p.record("struct ScreenCapturePermissionPayload", {"screenRecording"}));
        return pr.required<std::string>("screenRecording");
    }));
    list.windows = TRY(r.required("windows", [](const Value& w) { return w.items(read_entry); }));
    // The error object is flattened to its message. When present it makes read_window_list fail,
    // even if windows were listed as well.
    list.error = TRY(r.optional("error", [](const Value& e) -> Result<std::string> {
        auto er = TRY(e.record("struct ScreenCaptureErrorPayload", {"message"}));
        return er.required<std::string>("message");
    }));
    return list;
}

// Changes only the bytes A to Z, independent of the locale, so multi-byte UTF-8 characters in a
// name stay intact.
std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Gives nothing for an entry that must not be offered: no id, an unusable frame, a side under 40,
// or a window of this program. A 200 by 39 window is dropped, a 40 by 40 one is kept.
std::optional<CaptureWindowCandidate> convert(const WindowEntry& e, const std::string& generated_at,
                                              const OwnIdentity& self) {
    const auto& f = e.frame;
    if (e.window_id == 0) return std::nullopt;
    // Needed before the size test: a NaN side compares false with "<" and would slip through it.
    if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.width) || !std::isfinite(f.height)) {
        return std::nullopt;
    }
    if (f.width < kMinimumCandidateSide || f.height < kMinimumCandidateSide) return std::nullopt;
    CaptureWindowCandidate c;
    // Stays in place when the owner is missing or its name is blank, so owner_name is never empty.
    c.owner_name = "window";
    if (e.owner) {
        if (auto name = trimmed(e.owner->name); !name.empty()) c.owner_name = name;
        if (auto bundle = trimmed(e.owner->bundle_id); !bundle.empty()) c.owner_bundle_id = bundle;
        c.owner_pid = e.owner->pid;
    }
    // Own windows are recognised by pid, then by bundle id, which also catches a second process
    // sharing the identifier, and last by name.
    if (c.owner_pid && *c.owner_pid == self.pid) return std::nullopt;
    if (c.owner_bundle_id && !self.bundle_id.empty() && *c.owner_bundle_id == self.bundle_id) return std::nullopt;
    // The whole trimmed name has to match: "Quillo Desktop" is left out, while "Quillo Notes"
    // remains a candidate.
    const std::string lowered = ascii_lower(c.owner_name);
    if (lowered == "quillo" || lowered == "quillo desktop") return std::nullopt;
    if (e.title) {
        if (auto t = trimmed(*e.title); !t.empty()) c.title = t;
    }
    c.window_id = e.window_id;
    c.bounds = f;
    // Both frames start out equal; candidate_with_selection_frame overwrites the pair with the
    // live frame once the window is picked.
    c.frame_at_selection = f;
    c.candidate_source = std::string(kCandidateSource);
    c.candidate_timestamp = generated_at;
    return c;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json candidate_json(const CaptureWindowCandidate& c) {
    nlohmann::ordered_json j;
    j["bounds"] = capture_bounds_json(c.bounds);
    if (c.candidate_source) j["candidateSource"] = *c.candidate_source;
    if (c.candidate_timestamp) j["candidateTimestamp"] = *c.candidate_timestamp;
    if (c.frame_at_selection) j["frameAtSelection"] = capture_bounds_json(*c.frame_at_selection);
    if (c.owner_bundle_id) j["ownerBundleId"] = *c.owner_bundle_id;
    j["ownerName"] = c.owner_name;
    if (c.owner_pid) j["ownerPid"] = *c.owner_pid;
    j["title"] = c.title ? nlohmann::ordered_json(*c.title) : nlohmann::ordered_json(nullptr);
    j["windowId"] = c.window_id;
    return j;
}

// A failed refresh is not a failure of commit: its message goes into last_error, and the returned
// Status tells only how access to the cache went.
Status ScreenCaptureWindowCandidateStore::commit(Result<std::vector<CaptureWindowCandidate>> refresh) {
    return cache_.with([&](CandidateCache& cache) {
        if (refresh) {
            cache.candidates = std::move(*refresh);
            cache.last_error.reset();
        } else {
            cache.candidates.clear();
            cache.last_error = refresh.error().message;
        }
    });
}

OwnIdentity own_identity() { return {static_cast<std::int32_t>(::getpid()), std::string(build_settings::app_identifier)}; }

Result<std::vector<CaptureWindowCandidate>> read_window_list(std::string_view output, const OwnIdentity& self) {
    const std::string text = trimmed(lossy(output));
    auto doc = json::parse(text);
    if (!doc) return fail("ScreenCaptureKit window list JSON was invalid: {}", doc.error().message);
    auto list = read_list(*doc);
    if (!list) return fail("ScreenCaptureKit window list JSON was invalid: {}", list.error().message);
    // Tested before the helper's own error so that a denied permission gets this message even when
    // both are present.
    if (list->screen_recording == "denied") return fail("Screen Recording permission is required to select a window.");
    if (list->error) return fail(*list->error);
    std::vector<CaptureWindowCandidate> out;
    // A refused entry is skipped without failing the list; the others keep the helper's order.
    for (const auto& e : list->windows) {
        if (auto c = convert(e, list->generated_at, self)) out.push_back(std::move(*c));
    }
    return out;
}

Result<std::vector<CaptureWindowCandidate>> load_screen_capture_window_candidates(
    const WindowListSettings& settings, const std::function<void()>& claim_capture_lock, const OwnIdentity& self) {
    // Claimed before even the program path is resolved, so the claim has been made also when a
    // later step fails. An empty function skips it.
    if (claim_capture_lock) claim_capture_lock();
    window_management::CaptureHelperRun run{
        .program = settings.program, .bundled_name = "quillo-screenshot", .launcher = settings.launcher, .args = {"windows-json"}};
    run.limits.time_limit = settings.time_limit;
    run.limits.stdout_cap = settings.output_cap;
    run.limits.stderr_cap = settings.error_cap;
    run.limits.kill_grace = std::chrono::milliseconds(500);
    const std::filesystem::path program = TRY(window_management::capture_helper_program(run));
    auto ran = window_management::run_capture_helper(program, run);
    if (!ran) return fail("Could not list ScreenCaptureKit windows using {}: {}", program.string(), ran.error().message);
    // Comes before the exit status so that a run cut off by the time limit is reported as such and
    // not as a plain failure.
    if (ran->timed_out) {
        return fail("ScreenCaptureKit window list did not finish within {} ms.", settings.time_limit.count());
    }
    if (!ran->status.success()) {
        const std::string err = trimmed(lossy(ran->err));
        if (err.empty()) return fail("ScreenCaptureKit window list failed.");
        return fail("ScreenCaptureKit window list failed. {}", err);
    }
    // Cut-off JSON would otherwise reach the parser and be reported as invalid, hiding the real
    // cause.
    if (ran->out_truncated) {
        return fail("ScreenCaptureKit window list was longer than {} bytes.", settings.output_cap);
    }
    return read_window_list(ran->out, self);
}

// The cached list may be older than the click, and the window may have moved since. Identity,
// owner and title come from the candidate, both frames from the live stack.
CaptureWindowCandidate candidate_with_selection_frame(const CaptureWindowCandidate& c, const RankedWindowAtPoint& w) {
    CaptureWindowCandidate out = c;
    out.bounds = {w.x, w.y, w.width, w.height};
    out.frame_at_selection = out.bounds;
    return out;
}

// Works in two steps: first the front window under the point is fixed from the live stack, then it
// is matched to a candidate by id, or failing that by owner and frame.
std::optional<CaptureWindowCandidate> candidate_at_point(const std::vector<CaptureWindowCandidate>& candidates,
                                                        const std::vector<RankedWindowAtPoint>& below,
                                                        std::int32_t own_pid, double x, double y) {
    const RankedWindowAtPoint* front = nullptr;
    for (const auto& w : below) {
        // Unknown visibility counts as off screen.
        if (w.window_number == 0 || !w.on_screen.value_or(false)) continue;
        if (!std::isfinite(w.x) || !std::isfinite(w.y) || !std::isfinite(w.width) || !std::isfinite(w.height)) continue;
        // Written as !(value > 0) so that NaN is rejected along with zero and negative values.
        if (!(w.alpha > 0) || !std::isfinite(w.alpha) || !(w.width > 0) || !(w.height > 0)) continue;
        // Half-open, as a rectangle contains its origin and not its far edges.
        if (!(x >= w.x && x < w.x + w.width && y >= w.y && y < w.y + w.height)) continue;
        // Our own windows above are looked through.
        if (w.owner_pid == own_pid) continue;
        // The first hit decides, which relies on below being ordered front to back.
        front = &w;
        break;
    }
    // Checked after the loop on purpose: a front window on another layer or with sharing state 0
    // ends the search, so the window it covers isn't picked through it.
    if (!front || front->layer != 0 || front->sharing_state == 0) return std::nullopt;
    const auto number = static_cast<std::uint32_t>(front->window_number);
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const CaptureWindowCandidate& c) { return c.window_id == number; });
    if (it == candidates.end()) {
        // No candidate has this id, so accept one of the same process whose x, y, width and height
        // each differ by at most 1. With x 100 in the list, a live 100.6 matches and 101.5 does
        // not.
        it = std::find_if(candidates.begin(), candidates.end(), [&](const CaptureWindowCandidate& c) {
            return c.owner_pid && *c.owner_pid == front->owner_pid && std::fabs(c.bounds.x - front->x) <= 1.0 &&
                   std::fabs(c.bounds.y - front->y) <= 1.0 && std::fabs(c.bounds.width - front->width) <= 1.0 &&
                   std::fabs(c.bounds.height - front->height) <= 1.0;
        });
    }
    if (it == candidates.end()) return std::nullopt;
    return candidate_with_selection_frame(*it, *front);
}

// An error means the lookup couldn't be made; a successful but empty optional means there is no
// selectable window at the point.
Result<std::optional<CaptureWindowCandidate>> window_at_point(WindowSystem& system,
                                                              const std::vector<CaptureWindowCandidate>& candidates,
                                                              std::int32_t picker_window, double x, double y) {
    if (picker_window == 0) return fail("Capture picker native window id is unavailable.");
    auto below = system.windows_below(picker_window);
    if (!below) return fail("The X server did not return a below-picker window list.");
    return candidate_at_point(candidates, *below, static_cast<std::int32_t>(::getpid()), x, y);
}

std::string PickerWindowRefusal::text() const {
    switch (reason) {
        case PickerWindowValidationError::invalid_id: return "Picker native window id was invalid.";
        case PickerWindowValidationError::wrong_process:
            return fmt::format("Picker native window belonged to process {}, expected {}.", actual_pid, expected_pid);
        case PickerWindowValidationError::window_info_unavailable: return "The X server did not return picker window info.";
        case PickerWindowValidationError::not_found: return "Picker native window was not found in the current process.";
        case PickerWindowValidationError::not_visible:
            return "Picker native window was not yet visible in the current process.";
    }
    return {};
}

// Waiting can't change a zero id or a foreign owner. The other refusals can clear up once the
// window has been mapped.
bool PickerWindowRefusal::retried() const {
    return reason != PickerWindowValidationError::invalid_id && reason != PickerWindowValidationError::wrong_process;
}

// Returns the same id when it passes. A missing answer from the system and a list without the
// window are told apart as window_info_unavailable and not_found.
std::expected<std::int32_t, PickerWindowRefusal> validate_picker_window_id(WindowSystem& system, std::int32_t window,
                                                                           std::int32_t own_pid) {
    using E = PickerWindowValidationError;
    if (window == 0) return std::unexpected(PickerWindowRefusal{E::invalid_id});
    auto info = system.window_info(window);
    if (!info) return std::unexpected(PickerWindowRefusal{E::window_info_unavailable});
    for (const auto& entry : *info) {
        if (entry.window_number != window) continue;
        // Ownership is tested before visibility, so a hidden window of another process gives
        // wrong_process, which is not retried, instead of not_visible, which is.
        if (entry.owner_pid != own_pid) return std::unexpected(PickerWindowRefusal{E::wrong_process, entry.owner_pid, own_pid});
        if (entry.on_screen.value_or(false)) return window;
        return std::unexpected(PickerWindowRefusal{E::not_visible});
    }
    return std::unexpected(PickerWindowRefusal{E::not_found});
}

}  // namespace quillo::desktop::capture_picker
