// Uploads of local files to the product's signed storage URLs: the trust rule for those URLs, the
// part plans the web API hands out, and single and part-wise PUTs through /usr/bin/curl.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "account/api_transport.h"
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
    std::uint32_t timeout_secs = 120;
};
// One PUT of the whole file; any HTTP status is an answer.
Result<api_transport::ApiResponse> put_object(const ObjectUpload& upload);

struct PartUpload {
    std::filesystem::path file;
    std::string url;
    std::string label;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::uint32_t attempt_timeout_secs = 600;
    // Waits after the first and the second failed attempt.
    std::vector<std::chrono::milliseconds> retry_waits{std::chrono::seconds(1), std::chrono::seconds(2)};
};
// Copies the part into a private file and PUTs it; up to three attempts, only HTTP 200 counts.
Status put_part(const PartUpload& upload);

}  // namespace quillo::desktop::media_upload
