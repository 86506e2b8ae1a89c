/*
 * Connects the page's local screenshot and video search commands to the shared search instance.
 * The handlers that search, read status, copy or delete pass their work through on_blocking_pool,
 * which waits for the result and turns work that does not complete into a sentence for the page.
 * The two indexing commands call request_indexing directly. Registration stops at the first
 * command the table refuses and hands that error to the caller.
 */
#include "commands/search_commands.h"

#include <chrono>
#include <memory>

#include "search/local_screenshot_commands.h"
#include "search/screenshot_search.h"
#include "shell/runtime.h"

namespace quillo::desktop::command_table {

namespace {

namespace search = screenshot_search;

// Text recognition inside a copy takes up to a minute; nothing here should take this long.
constexpr std::chrono::minutes kBlockingLimit{10};

// Runs work on the blocking pool and waits for it; work that does not complete answers the
// command's join-failure text.
template <class T>
Result<T> on_blocking_pool(const Call& call, std::string_view join_failure, std::function<Result<T>()> work) {
    // The callback ignores the runtime's own reason and answers join_failure, so the page sees a
    // sentence written for that command. An error returned by the work itself is a separate path.
    return shell::run_blocking<T>(call.app.runtime(), call.command, std::move(work), kBlockingLimit,
                                  [&](std::string_view) { return std::string(join_failure); });
}

// Goes through text because the two JSON types differ. nlohmann::json sorts object keys, so the
// order set by the ordered value does not survive.
Result<nlohmann::json> json_answer(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

}  // namespace

Status register_search_commands(Table& table) {
    TRY(table.on<std::string, std::uint32_t, std::uint32_t>(
        "search_local_screenshots",
        [](const Call& call, std::string query, std::uint32_t limit, std::uint32_t offset) -> Result<nlohmann::json> {
            // Captures by copy, so the query stays valid on the pool's thread even if this
            // handler's frame has gone.
            return on_blocking_pool<nlohmann::json>(call, "The local screenshot search stopped.", [=]() -> Result<nlohmann::json> {
                auto r = TRY(search::instance().search(query, limit, offset));
                return json_answer(search::to_json(r));
            });
        }));
    TRY(table.on<std::string, std::uint32_t, std::uint32_t>(
        "search_local_videos",
        [](const Call& call, std::string query, std::uint32_t limit, std::uint32_t offset) -> Result<nlohmann::json> {
            return on_blocking_pool<nlohmann::json>(call, "The local video search stopped.", [=]() -> Result<nlohmann::json> {
                // The video search result goes to json_answer as it is, without the to_json step
                // the screenshot result needs.
                return json_answer(TRY(search::instance().dependencies().videos->search(query, limit, offset)));
            });
        }));
    TRY(table.on<>("get_screenshot_search_status", [](const Call& call) -> Result<nlohmann::json> {
        return on_blocking_pool<nlohmann::json>(call, "Screenshot indexing status is unavailable.", []() -> Result<nlohmann::json> {
            auto s = TRY(search::instance().search_status());
            return json_answer(search::to_json(s));
        });
    }));
    // Both names get the same handler, so either one requests indexing. It answers a bare status
    // and does not wait on the pool.
    for (const char* name : {"reindex_local_screenshots", "prepare_screenshot_search"}) {
        TRY(table.on<>(name, [](const Call&) -> Status { return local_screenshots::request_indexing(search::instance()); }));
    }
    TRY(table.on<std::string>("local_screenshot_path", [](const Call& call, std::string id) -> Result<std::string> {
        return on_blocking_pool<std::string>(call, "The local screenshot could not be opened.",
                                             [id] { return local_screenshots::path_text(search::instance(), id); });
    }));
    TRY(table.on<std::string>("copy_local_screenshot_text", [](const Call& call, std::string id) -> Result<std::string> {
        return on_blocking_pool<std::string>(call, "Screenshot text could not be copied.",
                                             [id] { return local_screenshots::copy_text(search::instance(), id); });
    }));
    // Adapts functions that return only a Status to the pool helper, which needs a value type.
    // join_failure is kept as a view inside the stored handler, so pass text that lives as long as
    // the table, such as a literal.
    auto blocking_status = [&](const char* name, std::string_view join_failure, Status (*work)(search::ScreenshotSearch&, std::string_view)) {
        return table.on<std::string>(name, [join_failure, work](const Call& call, std::string id) -> Status {
            auto r = on_blocking_pool<bool>(call, join_failure, [work, id]() -> Result<bool> {
                // The id is the lambda's own copy, which keeps the string_view given to work valid
                // during the call.
                TRY(work(search::instance(), id));
                return true;
            });
            // Only the error matters here; the true from a successful run is a placeholder and is
            // dropped.
            if (!r) return std::unexpected(r.error());
            return {};
        });
    };
    TRY(blocking_status("copy_local_screenshot_image", "The local screenshot could not be copied.",
                        &local_screenshots::copy_image));
    TRY(blocking_status("delete_local_screenshot", "Local screenshot deletion stopped.",
                        &local_screenshots::delete_screenshot));
    return {};
}

}  // namespace quillo::desktop::command_table
