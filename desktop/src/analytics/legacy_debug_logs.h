// Older versions kept the pages' debug log in local storage. At every start the keys
// "quillo.debug.logs.v1" and "quillo.debug.logs.v1.window.*" are deleted from the web views'
// local-storage databases, which are then shrunk and their write-ahead logs emptied, so no copy
// of that text stays on disk. Best effort: it never stops the start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::shell {
class Application;
}

namespace quillo::desktop::legacy_debug_logs {

inline constexpr int kWalkDepth = 6;
inline constexpr int kBusyTimeoutMs = 250;
inline constexpr std::string_view kLegacyKey = "quillo.debug.logs.v1";
inline constexpr std::string_view kLegacyWindowPattern = "quillo.debug.logs.v1.window.*";

// The web views' data folder the shell uses.
Result<std::filesystem::path> website_data_root();

// Calls action with every local-storage database below folder (links never followed): files
// "*.localstorage" in a folder "localstorage" (WebKitGTK's own) or "LocalStorage", and
// "localstorage.sqlite3" in a folder "LocalStorage".
void visit_databases(const std::filesystem::path& folder, int budget,
                     const std::function<void(const std::filesystem::path&)>& action);
Status clean_database(const std::filesystem::path& database);
// Cleans every database below root; failures become one diagnostic line each.
void cleanup_root(const std::filesystem::path& root);
// The start-up entry.
void cleanup(shell::Application& app);

}  // namespace quillo::desktop::legacy_debug_logs
