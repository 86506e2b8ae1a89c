// Publishing a rendered edit to the product's web API: the cloud recording, the signed upload
// URLs of the thumbnail and the MP4 parts, the uploads themselves and the completion. Nothing is
// kept between calls; the page drives the order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/media_upload.h"
#include "quillo/common/result.h"

namespace quillo::desktop::zoom {

struct ZoomRenderedUploadPlan {
    std::string thumbnail_url;
    std::vector<media_upload::UploadPart> result_parts;
};
nlohmann::ordered_json to_json(const ZoomRenderedUploadPlan& plan);

// An object upload succeeded: a 2xx status, or 412 when the request asked to create the object
// only if absent ("If-None-Match: *"), so the object is already there.
bool object_upload_succeeded(std::string_view status, const std::vector<std::string>& headers);

Result<std::string> zoom_create_recording(std::string_view api_base_url, std::optional<std::string_view> access_key);
Result<ZoomRenderedUploadPlan> zoom_rendered_upload_plan(std::string_view api_base_url,
                                                         std::optional<std::string_view> access_key,
                                                         std::string_view recording_id, std::uint64_t final_mp4_bytes,
                                                         std::uint64_t thumbnail_bytes);
Status zoom_put_object(std::string_view local_path, std::string_view url);
Status zoom_put_part(std::string_view local_path, std::string_view url, std::uint64_t offset, std::uint64_t bytes,
                     const std::vector<std::chrono::milliseconds>& retry_waits = {std::chrono::seconds(1),
                                                                                  std::chrono::seconds(2)});
// The cloud recording's state word as the API wrote it.
Result<std::string> zoom_rendered_complete(std::string_view api_base_url, std::optional<std::string_view> access_key,
                                           std::string_view recording_id, std::uint64_t final_mp4_bytes,
                                           std::uint64_t thumbnail_bytes, double duration_seconds,
                                           std::optional<std::string_view> audio_codec);

}  // namespace quillo::desktop::zoom
