/*
 * Registers the commands that read and change the analytics state and those that append, read and
 * clear debug logs. State commands fetch the shared store and work on it in the handler itself,
 * while log commands go through on_log_folder, which moves the file work to the blocking pool.
 */
#include "commands/analytics_commands.h"

#include "analytics/analytics_state.h"
#include "analytics/debug_logs.h"
#include "quillo/build_settings.h"
#include "shell/runtime.h"

namespace quillo::desktop::command_table {

namespace {

using analytics_state::AnalyticsStateOp;
using analytics_state::AnalyticsStateStore;

// Turns a null store into an error, so callers can dereference what TRY gives them.
Result<std::shared_ptr<AnalyticsStateStore>> analytics_store(const Call& call) {
    auto store = call.state<AnalyticsStateStore>();
    if (!store) return fail("{}", analytics_state::kUnavailable);
    return store;
}

// The log folder is resolved first; the file work then runs on the blocking pool.
template <class T>
Result<T> on_log_folder(const Call& call, std::function<Result<T>(const std::filesystem::path&)> work) {
    // If the folder cannot be resolved, the error returns here and work never runs.
    auto folder = TRY(debug_logs::directory(build_settings::app_identifier));
    return shell::run_blocking<T>(call.app.runtime(), call.command,
                                  [folder, work = std::move(work)] { return work(folder); });
}

}  // namespace

Status register_analytics_commands(Table& table) {
    TRY(table.on<>("analytics_state_read", [](const Call& call) -> Result<nlohmann::json> {
        auto store = TRY(analytics_store(call));
        // The inner TRY leaves the handler on a read error, before to_json is reached.
        return nlohmann::json(analytics_state::to_json(TRY(store->read())));
    }));
    TRY(table.on<AnalyticsStateOp>("analytics_state_apply",
                                   [](const Call& call, AnalyticsStateOp op) -> Result<nlohmann::json> {
                                       auto store = TRY(analytics_store(call));
                                       // The answer is built from what apply returns, without a
                                       // second read.
                                       return nlohmann::json(analytics_state::to_json(TRY(store->apply(op))));
                                   }));
    TRY(table.on<std::vector<std::string>>(
        "append_debug_logs", [](const Call& call, std::vector<std::string> entries) -> Status {
            // work is a std::function, so whatever this closure captures must be copyable, as the
            // entries are.
            return on_log_folder<void>(call, [entries = std::move(entries)](const std::filesystem::path& folder) {
                return debug_logs::process_logs().append(folder, entries);
            });
        }));
    TRY(table.on<>("read_debug_logs", [](const Call& call) -> Result<std::vector<std::string>> {
        // T is spelled out because it cannot be deduced from a lambda through the std::function
        // parameter.
        return on_log_folder<std::vector<std::string>>(
            call, [](const std::filesystem::path& folder) { return debug_logs::process_logs().read(folder); });
    }));
    TRY(table.on<>("clear_debug_logs", [](const Call& call) -> Status {
        return on_log_folder<void>(
            call, [](const std::filesystem::path& folder) { return debug_logs::process_logs().clear(folder); });
    }));
    return {};
}

}  // namespace quillo::desktop::command_table
