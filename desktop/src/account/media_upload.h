// Uploads of local files to the product's signed storage URLs: the trust rule for those URLs, the
// part plans the web API hands out, and single and part-wise PUTs through /usr/bin/curl.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/api_transport.h"
#include "quillo/common/fd.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::media_upload {

inline constexpr std::uint64_t kMaxPartBytes = 83'886'080;
inline constexpr std::size_t kMaxParts = 10'000;
inline constexpr std::string_view kInvalidPartPlan = "Upload API returned an invalid part plan.";
inline constexpr std::string_view kUntrustedUrl = "Upload API returned an untrusted storage URL.";

// https on the product's web host, no port, no credentials, no fragment, a path under "/media/".
bool is_trusted_upload_url(std::string_view text);

struct PlannedPart {
    std::uint32_t number = 0;
    std::string url;
    std::uint64_t bytes = 0;
};
struct PartPlan {
    std::uint64_t bytes = 0;
    std::vector<PlannedPart> parts;
};
Result<PartPlan> read_part_plan(const json::Value& v);

struct UploadPart {
    std::uint32_t number = 0;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::string url;
};
nlohmann::ordered_json to_json(const UploadPart& part);

// The parts with their byte offsets, once the plan covers exactly expected_total bytes.
Result<std::vector<UploadPart>> into_parts(const PartPlan& plan, std::uint64_t expected_total);

struct ObjectUpload {
    std::filesystem::path file;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string label;
    std::uint64_t expected_size = 0;
    // The transfer ends (curl exit 28) once no byte has moved for this long.
    std::uint32_t inactivity_secs = 120;
};
// One PUT of the whole file; any HTTP status is an answer.
Result<api_transport::ApiResponse> put_object(const ObjectUpload& upload);

struct PartUpload {
    std::filesystem::path file;
    std::string url;
    std::string label;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    // An attempt ends (curl exit 28) once no byte has moved for this long.
    std::uint32_t inactivity_secs = 600;
    // When the whole part upload, retries included, must have ended.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The whole percentage (0 to 100) of the current attempt, from curl's progress bar.
    std::function<void(std::uint32_t)> progress;
    // Waits after the first and the second failed attempt.
    std::vector<std::chrono::milliseconds> retry_waits{std::chrono::seconds(1), std::chrono::seconds(2)};
};
// Copies the part into a private part file and PUTs it; up to three attempts, only HTTP 200 with
// exactly the part's bytes sent counts. The part file is gone when the call returns.
Status put_part(const PartUpload& upload);

// ---- part files ----
inline constexpr std::int64_t kPartFileMaxAgeSecs = 86'400;
// The private folder of part files: "upload-parts" in "quillo-desktop" under $XDG_RUNTIME_DIR, or
// in the cache folder without one; every folder created 0700, opened without following links and
// checked to be the user's own and private.
struct PartFolder {
    std::filesystem::path path;
    UniqueFd fd;
};
Result<PartFolder> open_part_folder();
// Removes the regular "*.part" files of the user older than the limit, through the folder's
// descriptor; everything else (links, folders, other names) stays. Failures are ignored.
void sweep_part_folder(int dir, std::int64_t now_unix_secs);

// ---- curl output ----
// The whole percentage before the last "%" of a progress line, when it lies from 0 to 100.
std::optional<std::uint32_t> progress_of_line(std::string_view line);
// The last non-empty line of curl's error text, at most 240 characters.
std::string last_line(std::string_view text);

}  // namespace quillo::desktop::media_upload
