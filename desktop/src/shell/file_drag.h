// The native file drag that pages start ("shell:drag.start_drag"): the files, which must lie in
// the local-file scope, leave the calling window as real files; the call is answered once the
// drag has ended, with {"result": "dropped"} or {"result": "cancelled"}.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.h"

namespace quillo::shell {

// A native file drag out of a window: the files offered as text/uri-list (and, for one PNG, its
// bytes as image/png), shown under the pointer with the icon (the first file when none) scaled
// to fit 256 pixels.
struct FileDragRequest {
    std::vector<std::filesystem::path> files;
    std::optional<std::filesystem::path> icon;
};
enum class FileDragOutcome { dropped, cancelled };
using FileDragDone = std::function<void(FileDragOutcome)>;

// What a backend that can drag files out offers (the GTK backend; tests bring their own).
class FileDragSource {
public:
    virtual ~FileDragSource() = default;
    // Starts a file drag from the window while the pointer's button is held; done runs once, on
    // the main thread, when the drag has ended.
    virtual Status start_file_drag(const std::string& label, const FileDragRequest& request, FileDragDone done) = 0;
};

inline constexpr std::string_view kStartDragOperation = "drag.start_drag";

// The request of a page: {"item": [path, ...] or path, "icon": path or null, "mode": "copy"}.
// Every path is resolved through the scope; one outside it refuses the drag. A backend that is no
// FileDragSource refuses every drag.
Result<FileDragRequest> read_file_drag_request(const nlohmann::json& args, const LocalFileScope& scope);

class FileDragPlugin final : public Plugin {
public:
    // Drags go to source, or to the backend when it is a FileDragSource.
    explicit FileDragPlugin(FileDragSource* source = nullptr) : source_(source) {}
    std::string_view name() const override { return "drag"; }
    Result<PluginOutcome> initialize(Application&) override { return PluginOutcome{}; }
    bool handle_operation(Application& app, std::string_view operation, const PageCall& call, CommandReply& reply) override;

private:
    FileDragSource* source_;
};

}  // namespace quillo::shell
