/*
 * Describes the tools to clients and turns a tool's arguments into a request for the editor page.
 * make_catalogue builds names, descriptions and JSON schemas once, and tool_catalogue and
 * find_tool read that one copy. decode_page_request does not consult the schemas: it has its own
 * table of tools and its own field names, so a new or changed tool must be edited in both places.
 * The value lists for formats, aspects and presets are shared by the two sides.
 */
#include "automation/zoom_mcp_tools.h"

#include <algorithm>

namespace quillo::desktop::zoom_mcp {

namespace {

using oj = nlohmann::ordered_json;

const std::string_view kOptionalIdText = "Local recording id. Omit to act on the take the editor already has open.";

// ordered_json keeps insertion order, so the description comes first and the schema's keys follow.
// An empty description is left out, not written as "".
oj described(std::string_view description, oj schema) {
    oj out = oj::object();
    if (!description.empty()) out["description"] = description;
    for (auto& [k, v] : schema.items()) out[k] = v;
    return out;
}
oj number(std::string_view description = {}) { return described(description, {{"type", "number"}, {"format", "double"}}); }
oj nullable(std::string_view type, std::string_view description = {}) {
    // The type becomes a pair such as ["number", "null"], so a client may send null for the field,
    // and the default added below tells it that leaving the field out is allowed too.
    oj s = described(description, {{"type", {type, "null"}}});
    if (type == "number") s["format"] = "double";
    s["default"] = nullptr;
    return s;
}
// Only builds the pointer: ref("CutRangeArg") gives "#/$defs/CutRangeArg". The same name must be a
// key of the defs handed to record_schema; nothing here checks that it is.
oj ref(std::string_view name) { return {{"$ref", "#/$defs/" + std::string(name)}}; }
oj nullable_ref(std::string_view name, std::string_view description) {
    // The null is a separate alternative because the referenced definitions list strings only.
    return described(description, {{"anyOf", {ref(name), {{"type", "null"}}}}, {"default", nullptr}});
}
oj enumeration(std::string_view description, std::vector<std::string_view> values) {
    return described(description, {{"type", "string"}, {"enum", values}});
}

// For the top level of a tool's schema: references start at the root, so "#/$defs/..." resolves
// only if the definitions are placed here. Empty required and defs are left out, so a tool with
// only optional fields has no "required" key.
oj record_schema(std::string_view title, oj properties, std::vector<std::string_view> required, oj defs = oj::object()) {
    oj s = oj::object();
    s["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    s["title"] = title;
    s["type"] = "object";
    s["properties"] = std::move(properties);
    if (!required.empty()) s["required"] = required;
    if (!defs.empty()) s["$defs"] = std::move(defs);
    return s;
}

oj cut_range_def() {
    oj props = oj::object();
    props["start_ms"] = number("Start of the removed span, in MILLISECONDS from the clip start.");
    props["end_ms"] = number("End of the removed span, in MILLISECONDS from the clip start (exclusive).");
    // These names must match the field list that decode_page_request gives read_numbers for a cut
    // range, since a client that follows this schema sends exactly them.
    return {{"type", "object"}, {"properties", props}, {"required", {"start_ms", "end_ms"}}};
}

oj zoom_block_def() {
    oj props = oj::object();
    props["start_ms"] = number(
        "Start of the held (fully zoomed) region, in MILLISECONDS from clip start.\n"
        "The engine synthesizes a smooth spring ramp IN before this point.");
    props["end_ms"] = number("End of the held region, in MILLISECONDS. A spring ramp OUT follows it.");
    props["scale"] = number("Zoom factor. 1.0 = whole frame; typical range 1.5-3.0.");
    props["cx"] = number(
        "X the zoom centers on, in NORMALIZED source space: 0.0 = left edge, 1.0 = right.\n"
        "The view stops at the frame edges, so a point near an edge sits off-center.");
    props["cy"] = number(
        "Y the zoom centers on, in NORMALIZED source space: 0.0 = top edge, 1.0 = bottom.\n"
        "The view stops at the frame edges, so a point near an edge sits off-center.");
    // As with the cut range, the five names must match the list used for decoding blocks.
    return {{"type", "object"}, {"properties", props}, {"required", {"start_ms", "end_ms", "scale", "cx", "cy"}}};
}

// Each list feeds both the schema's enum and read_tag, so a value added here is offered and
// accepted at once. The descriptions that spell the values out are plain text and must be changed
// by hand.
const std::vector<std::string_view> kFormats = {"mp4", "gif"};
const std::vector<std::string_view> kAspects = {"source", "16:9", "1:1", "9:16"};
const std::vector<std::string_view> kPresets = {"midnight", "graphite", "ocean", "forest",
                                                "sunset",   "mist",     "white", "black"};

// For tools that take nothing but an optional recording id. The empty required list leaves
// "required" out, so {} is a valid call.
oj optional_id_schema(std::string_view title) {
    oj props = oj::object();
    props["recording_id"] = nullable("string", kOptionalIdText);
    return record_schema(title, props, {});
}

// The order here is not what clients see, because tool_list sorts by name. The descriptions are
// all a client learns about units, defaults and side effects, so they must change along with the
// behaviour.
std::vector<ToolEntry> make_catalogue() {
    std::vector<ToolEntry> t;
    auto add = [&](std::string_view name, std::string_view description, oj schema) {
        t.push_back({std::string(name), std::string(description), std::move(schema)});
    };
    // The one tool without a row in decode_page_request, which would answer "tool not found" for
    // it. It takes no fields, so its schema is written directly, without a title.
    add("list_recordings",
        "List the local screen recordings available for editing on this machine. Returns each take's id, absolute "
        "path, creation time (epoch ms), total byte size, segment count, and `hasRealEvents`. `hasRealEvents: true` "
        "means the take was captured in zoom mode and carries real mouse/click data (auto-zoom and click ripples "
        "work); false means a normal recording whose cursor is baked into the video. `durationMs` is null here "
        "because it requires demuxing — call open_recording then get_edit_state for the exact duration. Local "
        "editing data stays on this device until the recording is deleted; the oldest takes are removed only if "
        "local storage runs low.",
        {{"type", "object"}, {"properties", oj::object()}});
    {
        oj props = oj::object();
        // Not nullable, unlike the id of the other tools: decode_page_request reads it with
        // required for this tool.
        props["recording_id"] = described("Local recording id, as returned by `list_recordings`.", {{"type", "string"}});
        add("open_recording",
            "Open a recording in the Quillo editor window, creating or focusing that window as needed. Every other "
            "editing tool implicitly does this too, so call it only to switch takes or to show the user what you are "
            "working on. Errors if the recording is not present on this device (its editing data stays until the "
            "recording is deleted, or until the oldest data is removed because local storage ran low).",
            record_schema("RecordingIdArgs", props, {"recording_id"}));
    }
    add("get_edit_state",
        "Read the editor's full current state for a take: `mode` (\"zoom\" or \"trim\" — which surface is showing; "
        "both edit sets always apply), `durationMs` (source length), `keptDurationMs` (length after cuts), "
        "`cutRanges` (spans REMOVED from the output, ms), `zoomBlocks` (camera moves, ms + normalized 0-1 point the "
        "zoom centers on), `effects` (including `outputAspect`, `motionBlur` and `backgroundPreset`), "
        "`hasRealEvents`, and a `clicks` summary (count, firstMs, lastMs) when real events exist. Call this before "
        "mutating so you edit against current values.",
        optional_id_schema("OptionalRecordingIdArgs"));
    add("get_click_events",
        "List the take's recorded click events: `tMs` (ms from clip start) and `x`/`y` in NORMALIZED source space "
        "(0.0-1.0, origin top-left). Use these to place zoom blocks on real user activity. Errors on takes without "
        "real events — a normal (non-zoom-mode) recording has no input track, so there are no clicks to report.",
        optional_id_schema("OptionalRecordingIdArgs"));
    {
        oj props = oj::object();
        props["recording_id"] = nullable("string");
        // The list is required even to clear the cuts: [] means no cuts, while leaving it out is
        // an error.
        props["ranges"] = described(
            "REPLACES the entire cut list. Pass `[]` to clear all cuts. Ranges are\n"
            "clamped to the clip and overlapping/touching ranges are merged, so the\n"
            "applied result may contain fewer ranges than you sent — the normalized\n"
            "list is returned.",
            {{"type", "array"}, {"items", ref("CutRangeArg")}});
        add("set_cut_ranges",
            "REPLACE the take's cut list — the spans removed from the exported video. Covers start trims, end trims "
            "and middle cuts with one shape. Times are MILLISECONDS from the clip start. Ranges are clamped to the "
            "clip and overlapping or touching ranges are MERGED, so the returned normalized list may be shorter than "
            "what you sent; the response also carries the resulting `keptDurationMs`. Pass an empty array to clear "
            "all cuts. The edit appears live in the editor UI.",
            record_schema("SetCutRangesArgs", props, {"ranges"}, {{"CutRangeArg", cut_range_def()}}));
    }
    {
        oj props = oj::object();
        props["recording_id"] = nullable("string");
        props["blocks"] = described("REPLACES the entire zoom-block list. Pass `[]` to remove all zooms.",
                                    {{"type", "array"}, {"items", ref("ZoomBlockArg")}});
        add("set_zoom_blocks",
            "REPLACE the take's zoom-block list. Each block is a HELD region [start_ms, end_ms] at `scale` centered on "
            "(`cx`, `cy`) in normalized source space (0-1, origin top-left); the engine adds smooth spring ramps "
            "before and after the held region, so blocks read as eased pushes rather than hard jumps. Blocks must "
            "not overlap. Pass an empty array to remove all zooms. Returns the applied list. The edit appears live "
            "in the editor UI.",
            record_schema("SetZoomBlocksArgs", props, {"blocks"}, {{"ZoomBlockArg", zoom_block_def()}}));
    }
    add("apply_auto_zooms",
        "Derive a fresh zoom-block list from the take's real click events and apply it, REPLACING any existing "
        "blocks. This is the same derivation the editor seeds a zoom-mode take with: one block per click cluster, "
        "focused on where the user clicked, sized by the current `zoomIntensity` effect. Use this for requests like "
        "\"zoom in on every click\". Errors on takes without real events — there are no clicks to derive from.",
        optional_id_schema("OptionalRecordingIdArgs"));
    {
        oj props = oj::object();
        props["recording_id"] = nullable("string");
        // The bounds of the numbers stand in the text only; the schema sets no minimum or maximum,
        // and decode_page_request forwards a number as it came.
        props["background_padding"] = nullable("number", "Background padding around the composited frame, 0.0-0.25.");
        props["background_corner_radius"] = nullable("number", "Corner radius of the composited frame, in PIXELS (0-48).");
        props["background_shadow"] = nullable("number", "Drop-shadow strength, 0.0-1.0.");
        props["cursor_size"] = nullable("number",
                                        "Redrawn-cursor size multiplier, 0.8-3.0. Ignored on takes without real\n"
                                        "input events (their cursor is baked into the video).");
        props["clicks_ripple"] = nullable("boolean", "Whether a ring ripple is drawn at each recorded click.");
        props["zoom_intensity"] = nullable("number", "Auto-zoom intensity, 0.0-1.0. Used by `apply_auto_zooms`.");
        props["output_aspect"] = nullable_ref(
            "OutputAspectArg",
            "Output frame shape: \"source\" (the recording's own aspect), \"16:9\",\n"
            "\"1:1\", or \"9:16\". A fixed aspect crops the recording to fill the frame;\n"
            "between zoom blocks the crop follows the recorded cursor.");
        props["motion_blur"] = nullable("boolean", "Whether the video blurs along camera moves.");
        props["background_preset"] = nullable_ref(
            "BackgroundPresetArg",
            "Frame background preset: \"midnight\" (default), \"graphite\", \"ocean\",\n"
            "\"forest\", \"sunset\", \"mist\", \"white\", or \"black\".");
        // The keys must be the names given to nullable_ref above, or those references would point
        // at nothing.
        oj defs = oj::object();
        defs["OutputAspectArg"] = enumeration(
            "Output frame shape. `source` keeps the recording's own aspect; the others\n"
            "crop the recording to that aspect.",
            kAspects);
        defs["BackgroundPresetArg"] = enumeration("Frame background behind the video.", kPresets);
        add("set_effects",
            "Merge a partial effects config into the take's current one; omitted fields are left unchanged. Returns "
            "the full applied config. Affects both the live preview and the export. `output_aspect` sets the output "
            "size (\"source\", \"16:9\", \"1:1\", \"9:16\"); `motion_blur` toggles blur on camera moves; "
            "`background_preset` picks the frame background.",
            record_schema("SetEffectsArgs", props, {}, defs));
    }
    {
        oj props = oj::object();
        props["recording_id"] = nullable("string");
        props["time_ms"] = number(
            "Timeline position to render, in MILLISECONDS from the clip start. This is\n"
            "SOURCE time (before cuts are applied), matching `zoomBlocks`/`cutRanges`.");
        add("render_preview_frame",
            "Render one fully composited frame (zoom, effects, background) at `time_ms` and return it as a PNG image, "
            "~960px wide (~960px on the long side for a cropped output size). `time_ms` is SOURCE time from the clip "
            "start, the same space as zoomBlocks and cutRanges. Use it to VERIFY an edit looks right before "
            "exporting. Rendering is offscreen and does not disturb playback or the editor's visible state.",
            record_schema("RenderPreviewFrameArgs", props, {"time_ms"}));
    }
    {
        oj props = oj::object();
        props["recording_id"] = nullable("string", kOptionalIdText);
        props["format"] = described("\"mp4\" (default) or \"gif\".", ref("ExportFormatArg"));
        // Must agree with the fallback in decode_page_request, which is what really applies when
        // the field is missing.
        props["format"]["default"] = "mp4";
        add("export",
            "Render the edited take to a local MP4 — applying every cut, zoom block and effect, with the original "
            "audio remuxed in — and return {path, bytes, durationSec}. The file is written to this machine only and "
            "is NOT uploaded or shared. Can take minutes on a long take. Returns a `busy` error if a render is "
            "already running. `format: \"gif\"` renders a silent looping 15fps GIF (960px on the long side) instead.",
            record_schema("ExportArgs", props, {},
                          {{"ExportFormatArg", enumeration("File format of a local export.", kFormats)}}));
    }
    add("publish",
        "EXTERNALLY VISIBLE ACTION — confirm with your operator before calling. Renders the edited take and uploads "
        "it, creating a NEW recording in the user's Quillo account that is viewable at a URL. It does not modify or "
        "replace the original take. The new recording starts PRIVATE (owner-only); returns {recordingId, url}. Can "
        "take minutes. Returns a `busy` error if a render is already running.",
        optional_id_schema("OptionalRecordingIdArgs"));
    return t;
}

// Finds the tag's position in names and returns the spelling from that list. An unknown tag ends
// the call through TRY, so only listed values reach the page.
Result<std::string> read_tag(const json::Value& v, const std::vector<std::string_view>& names) {
    auto i = TRY(v.tag_index(std::span<const std::string_view>(names)));
    return std::string(names[i]);
}

// A nested record, as an object or as the array of its fields in order.
Result<oj> read_numbers(const json::Value& v, std::string_view expecting, std::vector<std::string_view> fields) {
    auto r = TRY(v.record(expecting, fields));
    oj out = oj::object();
    // Each field is required, and the first that fails ends the whole read. With start_ms and
    // end_ms as fields, both {"start_ms": 1000, "end_ms": 2500} and [1000, 2500] give start_ms
    // 1000 and end_ms 2500. The order of fields therefore decides what an array means and must not
    // be changed lightly. The keys keep their underscores, unlike those of the effects patch.
    for (auto f : fields) out[std::string(f)] = TRY(r.required<double>(f));
    return out;
}

}  // namespace

// Sent to the client in the answer to initialize. It names tools in plain text, so renaming one in
// the catalogue means changing it here as well.
const std::string_view kInstructions =
    "Edits screen recordings in the Quillo desktop editor. Typical flow: list_recordings → open_recording → "
    "get_edit_state → mutate (set_cut_ranges / set_zoom_blocks / apply_auto_zooms / set_effects) → "
    "render_preview_frame to verify → export (local file) or publish (creates a NEW shareable recording — confirm "
    "with your operator first). All times are in milliseconds from the clip start; all coordinates are normalized "
    "0-1 in source space with the origin at top-left. Mutating tools REPLACE the whole list they name, so read state "
    "first and send the full desired result.";

const std::vector<ToolEntry>& tool_catalogue() {
    // Built on the first call, which the language makes safe between threads, and never changed
    // afterwards, so pointers to entries stay valid. The build reads the value lists above, which
    // are filled during static initialization; a call from another file's static initializer could
    // come before that.
    static const std::vector<ToolEntry> catalogue = make_catalogue();
    return catalogue;
}

// Compares the exact name, case included. A linear search is enough for a list this short, and the
// pointer stays good while the catalogue exists.
const ToolEntry* find_tool(std::string_view name) {
    for (const auto& t : tool_catalogue()) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

Result<PageRequest> decode_page_request(std::string_view tool, const json::Value& arguments) {
    // The second column is passed to arguments.object as the name of the expected record.
    static const std::vector<std::pair<std::string_view, std::string_view>> kRecords = {
        {"open_recording", "struct RecordingIdArgs"},
        {"get_edit_state", "struct OptionalRecordingIdArgs"},
        {"get_click_events", "struct OptionalRecordingIdArgs"},
        {"set_cut_ranges", "struct SetCutRangesArgs"},
        {"set_zoom_blocks", "struct SetZoomBlocksArgs"},
        {"apply_auto_zooms", "struct OptionalRecordingIdArgs"},
        {"set_effects", "struct SetEffectsArgs"},
        {"render_preview_frame", "struct RenderPreviewFrameArgs"},
        {"export", "struct ExportArgs"},
        {"publish", "struct OptionalRecordingIdArgs"},
    };
    // Looked up before the arguments are read, so an unknown tool is reported as such and not as a
    // bad argument.
    auto row = std::find_if(kRecords.begin(), kRecords.end(), [&](const auto& r) { return r.first == tool; });
    if (row == kRecords.end()) return fail("tool not found");
    auto r = TRY(arguments.object(row->second));
    PageRequest req;
    // Handled before the shared optional id below, because here a missing id must be an error. It
    // is also the only tool whose id is put into args as well.
    if (tool == "open_recording") {
        auto id = TRY(r.required<std::string>("recording_id"));
        req.recording_id = id;
        req.args["recordingId"] = id;
        return req;
    }
    // A missing id is no error for the remaining tools. get_edit_state, get_click_events and
    // apply_auto_zooms have no branch below: the id is all they take, and nothing is added to
    // args.
    req.recording_id = TRY(r.optional<std::string>("recording_id"));
    if (tool == "set_cut_ranges") {
        // The outer function reads the list and the inner one each element. One bad element fails
        // the whole call, so a shortened list never replaces the user's cuts. Clamping and merging
        // do not happen here; the ranges go on as sent.
        auto ranges = TRY(r.required("ranges", [](const json::Value& v) {
            return v.items([](const json::Value& e) { return read_numbers(e, "struct CutRangeArg", {"start_ms", "end_ms"}); });
        }));
        req.args["ranges"] = ranges;
    } else if (tool == "set_zoom_blocks") {
        // The same scheme with five fields, so a block sent as an array is read in this order:
        // [1000, 2500, 2, 0.5, 0.5] has scale 2 and its center at 0.5, 0.5. Overlapping blocks are
        // not looked for here.
        auto blocks = TRY(r.required("blocks", [](const json::Value& v) {
            return v.items([](const json::Value& e) {
                return read_numbers(e, "struct ZoomBlockArg", {"start_ms", "end_ms", "scale", "cx", "cy"});
            });
        }));
        req.args["blocks"] = blocks;
    } else if (tool == "set_effects") {
        // Holds only the fields that were sent, so the page can tell "leave as it is" from a new
        // value. The fields are read in the order of the schema, and the patch keeps that order.
        oj patch = oj::object();
        struct NumberField {
            std::string_view key, out;
        };
        // Pairs each argument name with the page's name for it. NumberField is spelled out in each
        // entry because a loop cannot deduce a type from bare braces.
        for (auto [key, out] : {NumberField{"background_padding", "backgroundPadding"},
                                NumberField{"background_corner_radius", "backgroundCornerRadius"},
                                NumberField{"background_shadow", "backgroundShadow"},
                                NumberField{"cursor_size", "cursorSize"}}) {
            if (auto v = TRY(r.optional<double>(key))) patch[std::string(out)] = *v;
        }
        // The test is for presence, not for the value: {"clicks_ripple": false} still puts
        // clicksRipple: false into the patch. Testing *v here would make it impossible to switch
        // the effect off.
        if (auto v = TRY(r.optional<bool>("clicks_ripple"))) patch["clicksRipple"] = *v;
        if (auto v = TRY(r.optional<double>("zoom_intensity"))) patch["zoomIntensity"] = *v;
        if (auto v = TRY(r.optional("output_aspect", [](const json::Value& e) { return read_tag(e, kAspects); })))
            patch["outputAspect"] = *v;
        if (auto v = TRY(r.optional<bool>("motion_blur"))) patch["motionBlur"] = *v;
        if (auto v = TRY(r.optional("background_preset", [](const json::Value& e) { return read_tag(e, kPresets); })))
            patch["backgroundPreset"] = *v;
        // Set even when no field was given, so args then carries an empty patch and the key is
        // present in either case.
        req.args["patch"] = std::move(patch);
    } else if (tool == "render_preview_frame") {
        req.args["timeMs"] = TRY(r.required<double>("time_ms"));
        // Set for this tool alone, the one that promises a picture instead of JSON.
        req.image = true;
    } else if (tool == "export") {
        const json::Value* format = TRY(r.find("format"));
        // An absent format becomes "mp4", so the page always gets an explicit format; a present
        // one must be in kFormats.
        req.args["format"] = format ? TRY(read_tag(*format, kFormats)) : std::string("mp4");
        // Ten minutes in place of the request's default limit, since rendering a long take can
        // last minutes. publish renders as well and uploads afterwards, so it gets the same.
        req.limit = std::chrono::seconds(600);
    } else if (tool == "publish") {
        req.limit = std::chrono::seconds(600);
    }
    return req;
}

}  // namespace quillo::desktop::zoom_mcp
