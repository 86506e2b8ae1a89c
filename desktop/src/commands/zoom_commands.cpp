/*
 * Connects the zoom editor's page calls to the zoom code: opening the editor, reading takes and
 * edit documents, writing exports, and publishing the result. Handlers convert arguments and
 * results, while open exports and chosen save destinations live in shared state objects looked up
 * on each call. Saving, revealing and the publish steps run as tasks on the blocking pool; the
 * other handlers call the zoom code directly. An export passes its handle from open through append
 * to finish or abort.
 */
#include "commands/zoom_commands.h"

#include "shell/runtime.h"
#include "zoom/zoom_edit_document.h"
#include "zoom/zoom_editor_window.h"
#include "zoom/zoom_exports.h"
#include "zoom/zoom_file_access.h"
#include "zoom/zoom_publish.h"
#include "zoom/zoom_take_list.h"
#include "recording/recording_storage.h"

namespace quillo::desktop::command_table {

namespace {

using zoom::ZoomExportSinks;
using zoom::ZoomSaveDestinations;
using OptText = std::optional<std::string>;

// Blocking work on the blocking pool; a task that ends abnormally answers "{label} task failed: ...".
template <class F>
auto blocking(const Call& call, std::string_view label, F work) -> decltype(work()) {
    using T = typename decltype(work())::value_type;
    // An owned copy, because the formatter below keeps the label and a string_view could outlive
    // its text. The work must return a Result-like type, whose value type becomes T.
    const std::string name(label);
    // An error returned by the work is a normal result; the formatter covers only a task that
    // broke down, for example "Save task failed: " followed by the reason.
    return shell::run_blocking<T>(call.app.runtime(), name, std::move(work), std::nullopt,
                                  [name](std::string_view why) { return fmt::format("{} task failed: {}", name, why); });
}

// The view borrows from s and is good only while s lives. Callers build it inside the task, from
// the task's own copy of the string.
std::optional<std::string_view> view(const OptText& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Converts through text because the two JSON types differ in how they store objects. The insertion
// order of the keys is lost: the plain type sorts them by name.
nlohmann::json plain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

// Turns missing state into an error the page can show, so handlers may dereference the pointer
// once TRY has passed. The shared pointer also keeps the state alive for the length of the call.
Result<std::shared_ptr<ZoomExportSinks>> sinks_of(const Call& call) {
    auto s = call.state<ZoomExportSinks>();
    if (!s) return fail("Zoom export sink lock poisoned.");
    return s;
}
// Works like sinks_of(), but the pointer is also copied into pool tasks, which keeps the
// destinations alive until those tasks end.
Result<std::shared_ptr<ZoomSaveDestinations>> destinations_of(const Call& call) {
    auto s = call.state<ZoomSaveDestinations>();
    if (!s) return fail("Zoom save destination lock poisoned.");
    return s;
}

Status register_window_commands(Table& table) {
    TRY(table.on<OptText>("open_zoom_editor", [](const Call& call, OptText id) -> Status {
        return zoom::open_zoom_editor_window(call.app, id);
    }));
    TRY(table.on<std::string, double>("open_zoom_editor_at", [](const Call& call, std::string id, double at) -> Status {
        return zoom::open_zoom_editor_at(call.app, id, at);
    }));
    TRY(table.on<>("take_zoom_editor_open_request", [](const Call&) -> Result<nlohmann::json> {
        auto request = TRY(zoom::take_zoom_editor_open_request());
        // Having no request is a normal answer, null, and distinct from an error, which TRY has
        // already returned.
        if (!request) return nlohmann::json(nullptr);
        return plain(zoom::to_json(*request));
    }));
    TRY(table.on<OptText, OptText, std::uint64_t>(
        "zoom_set_active_take", [](const Call&, OptText id, OptText only_if_current, std::uint64_t epoch) -> Status {
            return zoom::zoom_set_active_take(id, only_if_current, epoch);
        }));
    return {};
}

Status register_file_commands(Table& table) {
    TRY(table.on<>("zoom_list_recordings", [](const Call&) -> Result<nlohmann::json> {
        auto list = TRY(zoom::zoom_list_recordings());
        // Starts as an explicit array so that an empty list answers [] and not null.
        nlohmann::json out = nlohmann::json::array();
        for (const auto& r : list) out.push_back(plain(zoom::to_json(r)));
        return out;
    }));
    TRY(table.on<>("zoom_local_recording_ids", [](const Call&) -> Result<std::vector<std::string>> {
        return recording_storage::local_take_ids();
    }));
    TRY(table.on<std::string>("zoom_file_size", [](const Call&, std::string path) {
        return zoom::zoom_file_size(path);
    }));
    // Bytes answer as a binary value: the scheme channel sends them as they are, the message
    // channel as numbers.
    TRY(table.on<std::string, std::uint64_t, std::uint64_t>(
        "zoom_read_range", [](const Call&, std::string path, std::uint64_t offset, std::uint64_t len) -> Result<nlohmann::json> {
            // A failed read leaves here as an error, so the page does not get an empty binary
            // value in its place. The bytes are then moved, not copied, into the answer.
            auto bytes = TRY(zoom::zoom_read_range(path, offset, len));
            return nlohmann::json::binary(std::move(bytes));
        }));
    TRY(table.on<std::string>("zoom_load_edit_document", [](const Call&, std::string id) {
        return zoom::zoom_load_edit_document(id);
    }));
    TRY(table.on<std::string, std::string>("zoom_save_edit_document", [](const Call&, std::string id, std::string doc) {
        return zoom::zoom_save_edit_document(id, doc);
    }));
    return {};
}

Status register_export_commands(Table& table) {
    // The string returned here is the handle that append, finish and abort take. The calling
    // window is passed along with the file name.
    TRY(table.on<std::string>("zoom_export_open", [](const Call& call, std::string filename) -> Result<std::string> {
        auto sinks = TRY(sinks_of(call));
        return zoom::zoom_export_open(*sinks, call.window, filename);
    }));
    TRY(table.on<std::string, std::uint64_t, std::vector<std::uint8_t>>(
        "zoom_export_append",
        [](const Call& call, std::string handle, std::uint64_t position, std::vector<std::uint8_t> bytes) -> Status {
            // The sinks are looked up again for each chunk; only the handle and the position tie
            // one append to the export it belongs to.
            auto sinks = TRY(sinks_of(call));
            return zoom::zoom_export_append(*sinks, handle, position, bytes);
        }));
    TRY(table.on<std::string>("zoom_export_finish", [](const Call& call, std::string handle) -> Result<nlohmann::json> {
        auto sinks = TRY(sinks_of(call));
        // The inner TRY returns a failed finish before to_json() sees it, so only a completed
        // export is converted.
        return plain(zoom::to_json(TRY(zoom::zoom_export_finish(*sinks, handle))));
    }));
    TRY(table.on<std::string>("zoom_export_abort", [](const Call& call, std::string handle) -> Status {
        auto sinks = TRY(sinks_of(call));
        return zoom::zoom_export_abort(*sinks, handle);
    }));
    TRY(table.on<std::string, zoom::ZoomSaveFormat>(
        "zoom_choose_save_destination",
        [](const Call& call, std::string id, zoom::ZoomSaveFormat format) -> Result<std::optional<std::string>> {
            // The answer is optional, so a call may succeed without a destination. When there is
            // one, the page receives a token beginning "zoom-save-", and the shared state is the
            // same one that zoom_save_export reads.
            auto state = TRY(destinations_of(call));
            return zoom::zoom_choose_save_destination(call.app, *state, id, format);
        }));
    TRY(table.on<std::string, std::string>(
        "zoom_save_export", [](const Call& call, std::string token, std::string path) -> Result<std::string> {
            auto state = TRY(destinations_of(call));
            // Captures copies, including the shared pointer, so the task does not depend on this
            // handler's own variables.
            return blocking(call, "Save", [state, token, path] { return zoom::zoom_save_export(*state, token, path); });
        }));
    TRY(table.on<std::string>("zoom_reveal_saved_export", [](const Call& call, std::string path) -> Status {
        auto state = TRY(destinations_of(call));
        // Consults the same destinations state as the save, and runs on the pool so the reveal
        // does not occupy the calling thread.
        return blocking(call, "Folder reveal", [state, path] { return zoom::zoom_reveal_saved_export(*state, path); });
    }));
    return {};
}

Status register_publish_commands(Table& table) {
    TRY(table.on<std::string, OptText>(
        "zoom_create_recording", [](const Call& call, std::string base, OptText key) -> Result<nlohmann::json> {
            // The key may be absent; view() then passes on an empty optional. A new id such as
            // rec_9 is wrapped as {"recordingId":"rec_9"}, while a failure returns before the
            // object is built.
            auto id = TRY(blocking(call, "Create recording", [base, key] { return zoom::zoom_create_recording(base, view(key)); }));
            return nlohmann::json{{"recordingId", id}};
        }));
    TRY(table.on<std::string, OptText, std::string, std::uint64_t, std::uint64_t>(
        "zoom_rendered_upload_plan",
        [](const Call& call, std::string base, OptText key, std::string id, std::uint64_t mp4,
           std::uint64_t thumb) -> Result<nlohmann::json> {
            // The capture by value gives the task its own strings, and view(key) is taken inside
            // it, so the view points into the task's copy.
            auto plan = TRY(blocking(call, "Rendered upload URLs", [=] {
                return zoom::zoom_rendered_upload_plan(base, view(key), id, mp4, thumb);
            }));
            return plain(zoom::to_json(plan));
        }));
    TRY(table.on<std::string, std::string>("zoom_put_object", [](const Call& call, std::string path, std::string url) -> Status {
        return blocking(call, "Object upload", [path, url] { return zoom::zoom_put_object(path, url); });
    }));
    TRY(table.on<std::string, std::string, std::uint64_t, std::uint64_t>(
        "zoom_put_part", [](const Call& call, std::string path, std::string url, std::uint64_t offset, std::uint64_t bytes) -> Status {
            // Sends a slice of the file: offset 1024 with 2048 bytes covers positions 1024 to
            // 3071. The handler does no range check of its own and passes both numbers on
            // unchanged.
            return blocking(call, "Video upload", [=] { return zoom::zoom_put_part(path, url, offset, bytes); });
        }));
    TRY(table.on<std::string, OptText, std::string, std::uint64_t, std::uint64_t, double, OptText>(
        "zoom_rendered_complete",
        [](const Call& call, std::string base, OptText key, std::string id, std::uint64_t mp4, std::uint64_t thumb,
           double duration, OptText audio) -> Result<nlohmann::json> {
            auto status = TRY(blocking(call, "Rendered complete", [=] {
                // Both the key and the audio text are optional and are viewed from the task's
                // copies. The status that comes back is wrapped in an object under "status".
                return zoom::zoom_rendered_complete(base, view(key), id, mp4, thumb, duration, view(audio));
            }));
            return nlohmann::json{{"status", status}};
        }));
    return {};
}

}  // namespace

// Stops at the first group that fails. Groups registered before it stay in the table, so a failed
// status means the table is incomplete.
Status register_zoom_commands(Table& table) {
    TRY(register_window_commands(table));
    TRY(register_file_commands(table));
    TRY(register_export_commands(table));
    TRY(register_publish_commands(table));
    return {};
}

}  // namespace quillo::desktop::command_table
