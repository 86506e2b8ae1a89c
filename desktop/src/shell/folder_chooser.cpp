#include "shell/folder_chooser.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace quillo::shell {

FolderChoice choose_folder(Application& app, const FolderChoiceRequest& request, std::chrono::milliseconds limit) {
    if (app.backend().is_main_thread()) return fail_code(std::string(kFolderChooserUnavailable), "the folder chooser cannot wait on the main thread");
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        std::optional<FolderChoice> answer;
    };
    auto wait = std::make_shared<Wait>();
    app.backend().post([&backend = app.backend(), request, wait] {
        backend.choose_folder(request, [wait](FolderChoice answer) {
            std::lock_guard lock(wait->m);
            wait->answer = std::move(answer);
            wait->cv.notify_all();
        });
    });
    std::unique_lock lock(wait->m);
    if (!wait->cv.wait_for(lock, limit, [&] { return wait->answer.has_value(); })) {
        return fail("no folder was chosen within the time limit");
    }
    return std::move(*wait->answer);
}

}  // namespace quillo::shell
