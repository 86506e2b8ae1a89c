/*
 * Blocks a worker thread until the user has picked a folder or a file. choose_folder and
 * choose_file supply the error code, the word for messages and the backend call; wait_for_choice
 * posts that call to the main thread, then sleeps until the callback stores an answer or the limit
 * passes.
 */
#include "shell/folder_chooser.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "shell/runtime.h"

namespace quillo::shell {

namespace {

template <class Open>
FolderChoice wait_for_choice(Application& app, std::string_view unavailable, std::string_view what, Open open,
                             std::chrono::milliseconds limit) {
    if (app.backend().is_main_thread())
        return fail_code(std::string(unavailable), fmt::format("the {} chooser cannot wait on the main thread", what));
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        std::optional<FolderChoice> answer;
    };
    // Shared with the callback, because a chooser answered after the limit still writes here when
    // this function has already returned.
    auto wait = std::make_shared<Wait>();
    app.backend().post([&backend = app.backend(), open, wait] {
        open(backend, [wait](FolderChoice answer) {
            std::lock_guard lock(wait->m);
            wait->answer = std::move(answer);
            wait->cv.notify_all();
        });
    });
    TaskRuntime::Waiting waiting(app.runtime(), what);
    std::unique_lock lock(wait->m);
    // The predicate catches an answer stored before the wait began, whose notification found no
    // one waiting, and ignores spurious wakeups.
    if (!wait->cv.wait_for(lock, limit, [&] { return wait->answer.has_value(); })) {
        return fail("no {} was chosen within the time limit", what);
    }
    return std::move(*wait->answer);
}

}  // namespace

FolderChoice choose_folder(Application& app, const FolderChoiceRequest& request, std::chrono::milliseconds limit) {
    return wait_for_choice(
        app, kFolderChooserUnavailable, "folder",
        [request](Backend& backend, FolderChoiceDone done) { backend.choose_folder(request, std::move(done)); }, limit);
}

FolderChoice choose_file(Application& app, const FileChoiceRequest& request, std::chrono::milliseconds limit) {
    return wait_for_choice(
        app, kFileChooserUnavailable, "file",
        [request](Backend& backend, FolderChoiceDone done) { backend.choose_file(request, std::move(done)); }, limit);
}

}  // namespace quillo::shell
