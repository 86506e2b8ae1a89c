/*
 * Answers a page's call to start a native file drag. handle_operation claims a single operation
 * name, lets read_file_drag_request turn the arguments into scope-checked paths, and passes these
 * to a FileDragSource. A refusal on the way is answered at once with an error text; once a drag
 * has started, the answer comes later from the outcome callback.
 */
#include "shell/file_drag.h"

#include <fmt/format.h>

namespace quillo::shell {

namespace {

using nlohmann::json;

// The scope reads percent-encoded paths; every byte but the unreserved ones and "/" is escaped.
std::string encode_path(std::string_view path) {
    std::string out;
    // unsigned char keeps bytes above 0x7F positive, so "é" in UTF-8 becomes "%C3%A9"; a "%" in a
    // file name becomes "%25" and is not taken for an escape.
    for (unsigned char c : path) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += char(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

Result<std::filesystem::path> scoped(const json& value, const LocalFileScope& scope) {
    if (!value.is_string()) return fail("A dragged item must be a file path.");
    const std::string path = value.get<std::string>();
    if (path.empty() || path.front() != '/') return fail("A dragged item must be an absolute file path.");
    auto resolved = scope.resolve(encode_path(path));
    if (!resolved) return fail("The file {} may not be dragged: {}", path, resolved.error().message);
    return *resolved;
}

}  // namespace

Result<FileDragRequest> read_file_drag_request(const json& args, const LocalFileScope& scope) {
    if (!args.is_object()) return fail("The drag request must be an object.");
    FileDragRequest r;
    const json item = args.value("item", json(nullptr));
    if (item.is_array()) {
        // TRY returns on the first refused path, so one bad item refuses the whole drag.
        for (const auto& one : item) r.files.push_back(TRY(scoped(one, scope)));
    } else if (!item.is_null()) {
        r.files.push_back(TRY(scoped(item, scope)));
    }
    // Reached with a missing item, a null one and an empty array alike.
    if (r.files.empty()) return fail("There is nothing to drag.");
    if (args.contains("icon") && !args["icon"].is_null()) r.icon = TRY(scoped(args["icon"], scope));
    // A mode that is not a string, such as 1, equals neither text and is refused too.
    if (args.contains("mode") && !args["mode"].is_null() && args["mode"] != "copy" && args["mode"] != "move")
        return fail("The drag mode must be \"copy\" or \"move\".");
    return r;
}

bool FileDragPlugin::handle_operation(Application& app, std::string_view operation, const PageCall& call,
                                      CommandReply& reply) {
    if (operation != kStartDragOperation) return false;
    auto request = read_file_drag_request(call.args, app.context().file_scope);
    if (!request) {
        reply(std::unexpected(json(request.error().message)));
        return true;
    }
    FileDragSource* source = source_ ? source_ : dynamic_cast<FileDragSource*>(&app.backend());
    if (!source) {
        reply(std::unexpected(json("Could not start the file drag: this backend has no file drag")));
        return true;
    }
    // Page calls arrive on the main thread, where the drag has to start.
    auto answer = std::make_shared<CommandReply>(reply);
    // The drag can outlast this call, so the callback shares ownership of a copy of the reply
    // instead of using the reference.
    auto started = source->start_file_drag(call.origin.window_label, *request, [answer](FileDragOutcome outcome) {
        (*answer)(json{{"result", outcome == FileDragOutcome::dropped ? "dropped" : "cancelled"}});
    });
    if (!started) reply(std::unexpected(json(fmt::format("Could not start the file drag: {}", started.error().message))));
    return true;
}

}  // namespace quillo::shell
