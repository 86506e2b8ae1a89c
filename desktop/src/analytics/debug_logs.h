// The pages' debug log on disk: debug.previous.jsonl and debug.current.jsonl in the diagnostics
// folder of the application's log folder. Entries are opaque JSON objects, one a line; only after
// a clear is an entry's "timestamp" read, to drop what was produced before that clear.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/common/guarded.h"
#include "quillo/common/paths.h"
#include "quillo/common/result.h"

namespace quillo::desktop::debug_logs {

inline constexpr std::string_view kPreviousName = "debug.previous.jsonl";
inline constexpr std::string_view kCurrentName = "debug.current.jsonl";
inline constexpr std::size_t kMaxBatchEntries = 128;
inline constexpr std::size_t kMaxBatchBytes = 128'000;
inline constexpr std::uintmax_t kRotateBytes = 1'000'000;
inline constexpr std::chrono::seconds kExpiry{604'800};
inline constexpr std::string_view kBatchTooLarge = "Debug log batch exceeds its limit";
inline constexpr std::string_view kInvalidEntry = "Invalid debug log entry";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

using SystemTime = std::chrono::system_clock::time_point;

// `diagnostics` in the application's log folder.
Result<std::filesystem::path> directory(std::string_view bundle_id, const paths::EnvLookup& env = paths::process_env());
// previous, current.
std::pair<std::filesystem::path, std::filesystem::path> paths(const std::filesystem::path& folder);

// An RFC 3339 date-time as an instant; nullopt when it does not parse.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// The process-wide log lock with the clear time it holds.
class DebugLogs {
public:
    using Now = std::function<SystemTime()>;
    explicit DebugLogs(Now now = [] { return std::chrono::system_clock::now(); });

    Status append(const std::filesystem::path& folder, const std::vector<std::string>& entries);
    Result<std::vector<std::string>> read(const std::filesystem::path& folder);
    Status clear(const std::filesystem::path& folder);

    void poison_for_test() { lock_.poison_for_test(); }

private:
    struct Locked {
        std::optional<SystemTime> cleared_at;
    };
    Status expire_files(const std::filesystem::path& folder) const;

    Now now_;
    Guarded<Locked> lock_;
};

// The one instance of the process.
DebugLogs& process_logs();

}  // namespace quillo::desktop::debug_logs
