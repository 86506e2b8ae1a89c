/*
 * Converts capture targets between JSON and a typed variant, checks them and keeps the selected
 * one. On the way in, read_recording_capture_target finds the tag and hands the body to the reader
 * of that variant; on the way out, recording_capture_target_json writes the same keys. Validation
 * is a separate step that neither the reader nor the store performs, so a caller has to run it
 * before update. The store's guarded target is the shared state, and placement_target reduces it
 * to the form window management works with.
 */
#include "windows/capture_target.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace quillo::desktop::capture_picker {

namespace {

using json::Value;

// The order is a contract: read_recording_capture_target switches on the position in this array,
// with 0 for display, 1 for region and 2 for window.
constexpr std::array<std::string_view, 3> kTags = {"display", "region", "window"};
constexpr std::array<std::string_view, 1> kDisplayFields = {"display_index"};
constexpr std::array<std::string_view, 4> kRegionFields = {"x", "y", "width", "height"};
// Holds 16 names, the same count that variant_body<16> demands of the array form. A new field has
// to be added here, in that count, in read_window and in the writer.
constexpr std::array<std::string_view, 16> kWindowFields = {
    "window_id",          "owner_name",      "title",     "x",        "y",
    "width",              "height",          "candidate_source", "candidate_timestamp", "frame_at_selection",
    "owner_bundle_id",    "owner_pid",       "owner_process_id", "selected_point", "source",
    "timestamp"};

template <std::size_t N>
std::vector<std::string_view> fields_of(const std::array<std::string_view, N>& a) {
    // The string views point at literals with static lifetime, so the vector may outlive the call.
    return {a.begin(), a.end()};
}

nlohmann::ordered_json number(double v) {
    // JSON has no NaN or infinity. nlohmann would print null for them but keep the odd number in
    // the tree; setting null here makes the tree and its text agree.
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// The variant's values: the object itself, or the elements after the tag. Counts are checked
// here because the texts name the variant and the sequence.
template <std::size_t N>
Result<Value> variant_body(const Value& input, std::string_view variant) {
    // An object is passed on whole, with its "kind" key still in it.
    if (input.is_object()) return input;
    // Skipping the first element needs a non-empty array. read_recording_capture_target has
    // refused empty arrays and other types before it calls this.
    std::vector<Value> rest(input.elements().begin() + 1, input.elements().end());
    // For ["region", 10, 20, 300] three values remain where four are needed, giving "invalid
    // length 3, expected struct variant RecordingCaptureTarget::Region with 4 elements".
    if (rest.size() < N) {
        return fail("invalid length {}, expected struct variant RecordingCaptureTarget::{} with {} element{}",
                    rest.size(), variant, N, N == 1 ? "" : "s");
    }
    if (rest.size() > N) {
        return fail("invalid length {}, expected {} element{} in sequence", rest.size(), N, N == 1 ? "" : "s");
    }
    // Wrapped again without the tag, so that the first value lines up with the first field.
    return Value::array(std::move(rest));
}

Result<DisplayTarget> read_display(const Value& body) {
    auto r = TRY(body.record("struct variant RecordingCaptureTarget::Display", fields_of(kDisplayFields)));
    return DisplayTarget{TRY(r.required<std::uint32_t>("display_index"))};
}

Result<RegionTarget> read_region(const Value& body) {
    auto r = TRY(body.record("struct variant RecordingCaptureTarget::Region", fields_of(kRegionFields)));
    RegionTarget t;
    t.x = TRY(r.required<double>("x"));
    t.y = TRY(r.required<double>("y"));
    t.width = TRY(r.required<double>("width"));
    t.height = TRY(r.required<double>("height"));
    return t;
}

Result<WindowTarget> read_window(const Value& body) {
    auto r = TRY(body.record("struct variant RecordingCaptureTarget::Window", fields_of(kWindowFields)));
    WindowTarget t;
    // Each TRY leaves at the first failure, so with several bad fields the error is about the
    // earliest one in this order.
    t.window_id = TRY(r.required<std::uint32_t>("window_id"));
    t.owner_name = TRY(r.required<std::string>("owner_name"));
    t.title = TRY(r.optional<std::string>("title"));
    t.x = TRY(r.required<double>("x"));
    t.y = TRY(r.required<double>("y"));
    t.width = TRY(r.required<double>("width"));
    t.height = TRY(r.required<double>("height"));
    t.candidate_source = TRY(r.optional<std::string>("candidate_source"));
    t.candidate_timestamp = TRY(r.optional<std::string>("candidate_timestamp"));
    // The nested type is decoded through the json::Decode specialisation in the header, which
    // leads back to read_capture_bounds; selected_point reaches read_capture_point in the same
    // way.
    t.frame_at_selection = TRY(r.optional<CaptureBounds>("frame_at_selection"));
    t.owner_bundle_id = TRY(r.optional<std::string>("owner_bundle_id"));
    t.owner_pid = TRY(r.optional<std::int32_t>("owner_pid"));
    t.owner_process_id = TRY(r.optional<std::int32_t>("owner_process_id"));
    t.selected_point = TRY(r.optional<CapturePoint>("selected_point"));
    t.source = TRY(r.optional<std::string>("source"));
    t.timestamp = TRY(r.optional<std::string>("timestamp"));
    return t;
}

}  // namespace

Result<CapturePoint> read_capture_point(const Value& v) {
    auto r = TRY(v.record("struct CapturePoint", {"x", "y"}));
    return CapturePoint{TRY(r.required<double>("x")), TRY(r.required<double>("y"))};
}

Result<CaptureBounds> read_capture_bounds(const Value& v) {
    auto r = TRY(v.record("struct CaptureBounds", {"x", "y", "width", "height"}));
    CaptureBounds b;
    b.x = TRY(r.required<double>("x"));
    b.y = TRY(r.required<double>("y"));
    b.width = TRY(r.required<double>("width"));
    b.height = TRY(r.required<double>("height"));
    return b;
}

Result<RecordingCaptureTarget> read_recording_capture_target(const Value& v) {
    // Points into v and copies nothing, so it is valid just as long as v is.
    const Value* tag = nullptr;
    if (v.is_object()) {
        for (const auto& m : v.members()) {
            // In an object the tag may stand anywhere. The scan goes on after a match so that a
            // second "kind" is refused as a duplicate instead of being ignored.
            if (m.key != "kind") continue;
            if (tag) return std::unexpected(json::duplicate_field("kind", m.key_end));
            tag = &m.value;
        }
        if (!tag) return std::unexpected(v.error_at_end("missing field `kind`"));
    } else if (v.is_array()) {
        // In an array the tag has to come first, so an empty array is reported like an object
        // without "kind".
        if (v.elements().empty()) return std::unexpected(v.error_at_end("missing field `kind`"));
        tag = &v.elements().front();
    } else {
        return std::unexpected(v.invalid_type("internally tagged enum RecordingCaptureTarget"));
    }
    // Refuses a tag of another type, such as {"kind": 1}, before it is compared with the names.
    if (!tag->is_string()) return std::unexpected(tag->invalid_type("variant identifier"));
    const auto index = TRY(tag->tag_index(kTags));
    switch (index) {
        // The number given to variant_body must equal the size of the field array that the
        // matching reader uses.
        case 0: return RecordingCaptureTarget(TRY(read_display(TRY(variant_body<1>(v, "Display")))));
        case 1: return RecordingCaptureTarget(TRY(read_region(TRY(variant_body<4>(v, "Region")))));
        // Covers index 2. A tag added to kTags needs its own case above, or it would be read as a
        // window.
        default: return RecordingCaptureTarget(TRY(read_window(TRY(variant_body<16>(v, "Window")))));
    }
}

nlohmann::ordered_json capture_point_json(const CapturePoint& p) {
    nlohmann::ordered_json j;
    j["x"] = number(p.x);
    j["y"] = number(p.y);
    return j;
}

nlohmann::ordered_json capture_bounds_json(const CaptureBounds& b) {
    nlohmann::ordered_json j;
    j["x"] = number(b.x);
    j["y"] = number(b.y);
    j["width"] = number(b.width);
    j["height"] = number(b.height);
    return j;
}

nlohmann::ordered_json recording_capture_target_json(const RecordingCaptureTarget& target) {
    // ordered_json keeps keys in the order of insertion, so the order of the assignments below is
    // the order in the output.
    nlohmann::ordered_json j;
    if (const auto* d = std::get_if<DisplayTarget>(&target)) {
        j["kind"] = "display";
        j["display_index"] = d->display_index;
    } else if (const auto* r = std::get_if<RegionTarget>(&target)) {
        j["kind"] = "region";
        j["x"] = number(r->x);
        j["y"] = number(r->y);
        j["width"] = number(r->width);
        j["height"] = number(r->height);
    } else {
        const auto& w = std::get<WindowTarget>(target);
        j["kind"] = "window";
        j["window_id"] = w.window_id;
        j["owner_name"] = w.owner_name;
        // Both branches are wrapped because the conditional needs one common type for the text and
        // for null.
        j["title"] = w.title ? nlohmann::ordered_json(*w.title) : nlohmann::ordered_json(nullptr);
        j["x"] = number(w.x);
        j["y"] = number(w.y);
        j["width"] = number(w.width);
        j["height"] = number(w.height);
        // Indexing with operator[] would create the key, so the test has to come before the
        // assignment to leave an absent field out.
        if (w.candidate_source) j["candidate_source"] = *w.candidate_source;
        if (w.candidate_timestamp) j["candidate_timestamp"] = *w.candidate_timestamp;
        if (w.frame_at_selection) j["frame_at_selection"] = capture_bounds_json(*w.frame_at_selection);
        if (w.owner_bundle_id) j["owner_bundle_id"] = *w.owner_bundle_id;
        if (w.owner_pid) j["owner_pid"] = *w.owner_pid;
        if (w.owner_process_id) j["owner_process_id"] = *w.owner_process_id;
        if (w.selected_point) j["selected_point"] = capture_point_json(*w.selected_point);
        if (w.source) j["source"] = *w.source;
        if (w.timestamp) j["timestamp"] = *w.timestamp;
    }
    return j;
}

window_management::RecordingCaptureTarget placement_target(const RecordingCaptureTarget& target) {
    using P = window_management::RecordingCaptureTarget;
    // Fields that do not belong to the chosen kind keep their defaults.
    P out;
    if (const auto* d = std::get_if<DisplayTarget>(&target)) {
        out.kind = P::Kind::display;
        out.display_index = d->display_index;
    } else if (const auto* r = std::get_if<RegionTarget>(&target)) {
        out.kind = P::Kind::region;
        out.bounds = {r->x, r->y, r->width, r->height};
    } else {
        const auto& w = std::get<WindowTarget>(target);
        out.kind = P::Kind::window;
        // Takes the window's own x, y, width and height, not frame_at_selection.
        out.bounds = {w.x, w.y, w.width, w.height};
        out.window_id = w.window_id;
    }
    return out;
}

Status validate_capture_target(const RecordingCaptureTarget& target) {
    if (const auto* r = std::get_if<RegionTarget>(&target)) {
        // Has to come before the size test: a comparison with NaN is false, so a NaN width would
        // pass "less than 24".
        if (!std::isfinite(r->x) || !std::isfinite(r->y) || !std::isfinite(r->width) || !std::isfinite(r->height)) {
            return fail("Capture region contains invalid coordinates.");
        }
        // Either side alone is enough to fail: 24 by 24 passes, 23.9 by 500 does not. Negative
        // sizes fail here too, while a negative x or y is accepted.
        if (r->width < 24 || r->height < 24) return fail("Capture region is too small.");
    } else if (const auto* w = std::get_if<WindowTarget>(&target)) {
        // Just the id is checked for a window, not its frame. A display target passes with
        // whatever index it has.
        if (w->window_id == 0) return fail("Capture window id was invalid.");
    }
    return {};
}

Result<RecordingCaptureTarget> RecordingCaptureTargetStore::selected() const { return target_.snapshot(); }

Status RecordingCaptureTargetStore::update(RecordingCaptureTarget target) {
    // Replaces the whole target without merging, so optional fields of an earlier window selection
    // do not linger.
    return target_.with([&](RecordingCaptureTarget& stored) { stored = std::move(target); });
}

Result<window_management::RecordingCaptureTarget> RecordingCaptureTargetStore::selected_capture_target() const {
    // A failed read returns before the conversion. This override is what window management's
    // selected_capture_target calls when the store is registered.
    return placement_target(TRY(selected()));
}

Result<RecordingCaptureTarget> selected_capture_target(const RecordingCaptureTargetStore& store) {
    return store.selected();
}

Status update_selected_capture_target(RecordingCaptureTargetStore& store, RecordingCaptureTarget target) {
    return store.update(std::move(target));
}

void emit_recording_capture_target(shell::Application& app, const RecordingCaptureTarget& target) {
    // The trip through text turns the ordered tree into plain nlohmann::json, which sorts object
    // keys. Listeners should therefore read fields by name and not rely on the writer's order.
    const nlohmann::json payload = nlohmann::json::parse(recording_capture_target_json(target).dump());
    for (const char* label : {"recorder", "recording-overlay", "capture-bounds"}) {
        app.emit_to(label, kTargetUpdatedEvent, payload);
    }
}

}  // namespace quillo::desktop::capture_picker
