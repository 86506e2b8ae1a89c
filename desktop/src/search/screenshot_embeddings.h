// The embedding worker: quillo-desktop started with "--screenshot-embedding-worker" answers one
// JSON line per request on its standard streams. Also the wait routine and the validators that
// the worker, its client and the model code share.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/clock.h"
#include "quillo/common/result.h"

namespace quillo::desktop::screenshot_embeddings {

inline constexpr std::string_view kWorkerSwitch = "--screenshot-embedding-worker";
// One message, line feed included.
inline constexpr std::size_t kMaxLineBytes = 131'072;
inline constexpr std::size_t kReadChunkBytes = 4'096;
inline constexpr std::size_t kVectorValues = 1'024;
inline constexpr std::size_t kMaxQueryBytes = 16'384;
inline constexpr std::size_t kMaxImagePathBytes = 8'192;
inline constexpr std::uint64_t kMaxImageBytes = 128ull * 1024 * 1024;
inline constexpr std::chrono::seconds kIdleLimit{60};
inline constexpr std::chrono::seconds kWriteLimit{10};

inline constexpr std::string_view kFatalLine = "quillo-embed: worker stopped after a connection or model error";
inline constexpr std::string_view kEmbeddingFailed = "Embedding failed.";
inline constexpr std::string_view kTimedOut = "The embedding worker timed out.";
inline constexpr std::string_view kConnectionFailed = "The embedding worker connection failed.";
inline constexpr std::string_view kIndexingStopped = "Screenshot indexing was stopped.";
inline constexpr std::string_view kPathInvalid = "The screenshot path is invalid.";
inline constexpr std::string_view kCouldNotRead = "Could not read the screenshot.";
inline constexpr std::string_view kFileTooLarge = "The screenshot must be a file smaller than 128 MiB.";
inline constexpr std::string_view kInvalidVector = "The embedding worker sent an invalid vector.";
inline constexpr std::string_view kInvalidVectorCount = "The embedding worker sent an invalid vector count.";
inline constexpr std::string_view kRequestFailed = "The embedding worker could not complete the request.";
inline constexpr std::string_view kBadQuery = "Enter a query of 1 to 16384 bytes.";
inline constexpr std::string_view kNotVerified = "The search model is not verified.";
inline constexpr std::string_view kNoDevice = "Could not start Metal for screenshot search.";
inline constexpr std::string_view kLoadFailed = "Could not load the search model.";
inline constexpr std::string_view kQueryFailed = "Could not embed the query.";
inline constexpr std::string_view kBadVectorCount = "The search model returned an invalid vector count.";
inline constexpr std::string_view kImageFailed = "Could not embed the screenshot.";

struct WorkerRequest {
    enum class Op { prepare, image, query };
    Op op = Op::prepare;
    std::string path;  // image
    std::string text;  // query
};

struct WorkerResponse {
    std::optional<std::vector<float>> vector;
    std::optional<std::string> error;
};

// One request line (its line feed counts as white space). Keys other than "op", "path" and "text"
// are ignored; a repeated key, a missing or wrong-typed one, or another "op" is refused.
Result<WorkerRequest> decode_request(std::string_view line);
// Compact {"vector":...,"error":...}, each value in the shortest form that reads back as the same
// float. Non-finite values are refused.
Result<std::string> encode_response(const WorkerResponse& response);
// An answer line; a missing key counts as null, other keys are ignored.
Result<WorkerResponse> decode_response(std::string_view line);

// Waits until fd is ready for events (POLLIN or POLLOUT), polling at most 100 ms at a time.
Status wait_io(int fd, short events, MonoTime deadline, const std::atomic<bool>* cancel = nullptr,
               const Clock& clock = system_clock());

Status validate_image(std::string_view path);
Status validate_vector(std::span<const float> values);
// The vector (empty when none was expected) of an answer.
Result<std::vector<float>> validate_response(const WorkerResponse& response, bool expect_vector);

// What the request handler needs of the loaded model.
class SearchModel {
public:
    virtual ~SearchModel() = default;
    // One projected (not yet quantised) vector per text.
    virtual Result<std::vector<std::vector<float>>> project_queries(const std::vector<std::string>& texts) = 0;
    // The band vectors of the image combined into one, not yet quantised.
    virtual Result<std::vector<float>> embed_image(const std::string& path) = 0;
};

// Loads the model; fails with one of the fixed sentences of a load.
using SearchModelLoader = std::function<Result<std::unique_ptr<SearchModel>>()>;
// The real load: the verified folder of app_model_dir("Quillo"), the device, the embedder.
Result<std::unique_ptr<SearchModel>> load_search_model();

// The worker's state: the model, loaded by the first request that passes its checks.
struct WorkerState {
    std::unique_ptr<SearchModel> model;
    SearchModelLoader loader = load_search_model;
};

// No vector for prepare; a checked 1024-value search vector for image and query; or an error.
using RequestResult = Result<std::optional<std::vector<float>>>;
RequestResult handle_request(const WorkerRequest& request, WorkerState& state);

struct ServeOptions {
    int in_fd = 0;
    int out_fd = 1;
    Duration idle_limit = kIdleLimit;
    Duration write_limit = kWriteLimit;
    const Clock* clock = &system_clock();
};

enum class ServeEnd { quiet, fatal };

// The serve loop over non-blocking descriptors: one request line in, one answer line out, until
// idle, end of input, an error answer or a fault.
ServeEnd serve(const std::function<RequestResult(const WorkerRequest&)>& handle, const ServeOptions& options = {});

// The model download of the search setup: the folder of app_model_dir("Quillo"), through the
// system proxy. Blocks until done, failed or cancelled.
Status download_model(const std::atomic<bool>& cancel);

// False, doing nothing, unless an argument after the program path is exactly the switch;
// otherwise serves on the standard streams and returns true when the loop has ended.
bool run_screenshot_embedding_worker(const std::vector<std::string>& args);

}  // namespace quillo::desktop::screenshot_embeddings
