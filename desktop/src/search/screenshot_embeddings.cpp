/*
 * Answers embedding requests inside the worker process and holds the message and validation code
 * that the client shares. The entry point lowers the priority and hands the standard streams to
 * serve, which reads a line, decodes it, passes it to handle_request and writes the encoded answer
 * before reading again. The model is loaded by the first valid request and kept in WorkerState for
 * later ones. A failed request is still answered, but it ends the process, so each failure is
 * followed by a fresh worker.
 */
#include "search/screenshot_embeddings.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "nembra_embed/assets.h"
#include "nembra_embed/download.h"
#include "nembra_embed/embedder.h"
#include "nembra_embed/model.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/json.h"
#include "quillo/common/paths.h"
#include "quillo/common/signals.h"
#include "account/system_proxy.h"

namespace quillo::desktop::screenshot_embeddings {

namespace assets = nembra_embed::assets;

namespace {

Result<std::string> read_string(const json::Record& r, std::string_view key) { return r.required<std::string>(key); }

Result<std::optional<std::vector<float>>> read_vector(const json::Record& r) {
    const json::Value* v = TRY(r.find("vector"));
    // A missing key and an explicit null both mean that there is no vector.
    if (!v || v->is_null()) return std::optional<std::vector<float>>{};
    return std::optional<std::vector<float>>(TRY(v->as<std::vector<float>>()));
}

}  // namespace

Result<WorkerRequest> decode_request(std::string_view line) {
    json::ParseOptions options;
    // With a repeated key it would be unclear which value counts, so such a request is refused.
    options.refuse_duplicate_keys = true;
    json::Value doc = TRY(json::parse(line, options));
    json::Record r = TRY(doc.object("struct WorkerRequest"));
    WorkerRequest request;
    request.op = TRY(r.required("op", [](const json::Value& v) {
        return v.tag<WorkerRequest::Op>(
            {{"prepare", WorkerRequest::Op::prepare}, {"image", WorkerRequest::Op::image}, {"query", WorkerRequest::Op::query}});
    }));
    // A path or text is required just for the operation that uses it; a prepare request needs
    // neither.
    if (request.op == WorkerRequest::Op::image) request.path = TRY(read_string(r, "path"));
    if (request.op == WorkerRequest::Op::query) request.text = TRY(read_string(r, "text"));
    return request;
}

// The JSON is built by hand so that floats keep their shortest form that reads back to the same
// value. 0.1f is written as 0.1, where widening it to double first would give 0.10000000149011612.
Result<std::string> encode_response(const WorkerResponse& response) {
    std::string out = "{\"vector\":";
    if (!response.vector) {
        out += "null";
    } else {
        out.reserve(16 + response.vector->size() * 14);
        out += '[';
        char buf[32];
        for (std::size_t i = 0; i < response.vector->size(); ++i) {
            float v = (*response.vector)[i];
            // JSON has no form for infinity or NaN.
            if (!std::isfinite(v)) return fail("cannot write a non-finite number");
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
            if (ec != std::errc()) return fail("cannot write {}", v);
            if (i) out += ',';
            out.append(buf, end);
        }
        out += ']';
    }
    out += ",\"error\":";
    if (!response.error) {
        out += "null";
    } else {
        out += TRY(json::write_compact(nlohmann::ordered_json(*response.error)));
    }
    out += '}';
    return out;
}

// Checks the shape alone. Whether a vector, an error or neither is acceptable depends on the
// request, which validate_response decides.
Result<WorkerResponse> decode_response(std::string_view line) {
    json::Value doc = TRY(json::parse(line));
    json::Record r = TRY(doc.object("struct WorkerResponse"));
    WorkerResponse response;
    response.vector = TRY(read_vector(r));
    response.error = TRY(r.optional<std::string>("error"));
    return response;
}

// Waits until the descriptor is ready, the deadline passes or the flag is set. The flag is tested
// before the deadline, so a cancel wins when both apply, and a null flag means the wait cannot be
// cancelled.
Status wait_io(int fd, short events, MonoTime deadline, const std::atomic<bool>* cancel, const Clock& clock) {
    using std::chrono::milliseconds;
    for (;;) {
        if (cancel && cancel->load()) return fail(std::string(kIndexingStopped));
        MonoTime now = clock.now();
        if (now >= deadline) return fail(std::string(kTimedOut));
        auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
        // Short slices let a cancel be seen within about 100 ms: 250 ms left is waited as 100, 100
        // and 50. A remainder under a millisecond is cut to 0 and raised to 1, since a zero
        // timeout would make the loop spin.
        int slice = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 1, 100));
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, slice);
        if (r > 0) {
            // Poll reports POLLERR on the write end of a pipe whose reader is gone, so a lost peer
            // is usually noticed here before a write is tried.
            if (p.revents & (POLLERR | POLLNVAL)) return fail(std::string(kConnectionFailed));
            return {};  // POLLHUP alone counts as ready: the read or write that follows tells
        }
        if (r == 0 || errno == EINTR) continue;
        return fail(std::string(kConnectionFailed));
    }
}

// Run by the client before sending and by the worker before loading, so both apply the same
// limits. The path must be absolute.
Status validate_image(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.size() > kMaxImagePathBytes) return fail(std::string(kPathInvalid));
    // A path with a NUL byte names no file the system can look up.
    if (path.find('\0') != std::string_view::npos) return fail(std::string(kCouldNotRead));
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return fail(std::string(kCouldNotRead));
    // Directories, empty files and files over the limit all get the same message. Stat follows
    // links, so a link to a regular file is accepted.
    if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes)
        return fail(std::string(kFileTooLarge));
    return {};
}

Status validate_vector(std::span<const float> values) {
    if (values.size() != kVectorValues) return fail(std::string(kInvalidVector));
    float sum = 0.0f;
    for (float v : values) {
        if (!std::isfinite(v)) return fail(std::string(kInvalidVector));
        sum += v * v;
    }
    // The sum of squares is zero for a vector without direction and can overflow for finite
    // values: 1e20 squared is beyond the range of float and gives infinity. Both are refused.
    if (!std::isfinite(sum) || !(sum > 0.0f)) return fail(std::string(kInvalidVector));
    return {};
}

Result<std::vector<float>> validate_response(const WorkerResponse& response, bool expect_vector) {
    // An error outweighs any vector sent with it, and its text is replaced by one fixed message.
    if (response.error) return fail(std::string(kRequestFailed));
    if (expect_vector) {
        if (!response.vector) return fail(std::string(kInvalidVectorCount));
        TRY(validate_vector(*response.vector));
        return *response.vector;
    }
    // Preparation must come back without a vector; success is then an empty list.
    if (response.vector) return fail(std::string(kInvalidVectorCount));
    return std::vector<float>{};
}

namespace {

// Owns the loaded embedder and passes calls on to it, so that handle_request depends on the
// SearchModel interface alone and a different loader can supply another model.
class EmbedderModel final : public SearchModel {
public:
    explicit EmbedderModel(nembra_embed::Embedder embedder) : embedder_(std::move(embedder)) {}
    Result<std::vector<std::vector<float>>> project_queries(const std::vector<std::string>& texts) override {
        return embedder_.project_queries(texts);
    }
    Result<std::vector<float>> embed_image(const std::string& path) override { return embedder_.embed_image(path); }

private:
    nembra_embed::Embedder embedder_;
};

// The first device. This build computes on the CPU, which is always there; kNoDevice stays the
// answer for a device that cannot start.
Result<nembra_embed::Device> open_device() { return nembra_embed::Device::cpu(); }

}  // namespace

Result<std::unique_ptr<SearchModel>> load_search_model() {
    std::filesystem::path folder = assets::app_model_dir(assets::kAppName);
    // The files are verified before a device is opened or weights are read, so an incomplete
    // folder is refused early.
    if (!std::holds_alternative<assets::Ready>(assets::inspect(folder))) return fail(std::string(kNotVerified));
    auto device = open_device();
    if (!device) return fail(std::string(kNoDevice));
    // The cause of a failed load is dropped: the answer is one sentence.
    auto embedder = nembra_embed::Embedder::load(folder, *device);
    if (!embedder) return fail(std::string(kLoadFailed));
    return std::unique_ptr<SearchModel>(std::make_unique<EmbedderModel>(std::move(*embedder)));
}

// The arguments are checked before the model is loaded, so a bad request does not cost a load.
// Vectors are quantized first and validated afterwards, which means the check covers the values
// that are sent.
RequestResult handle_request(const WorkerRequest& request, WorkerState& state) {
    switch (request.op) {
        case WorkerRequest::Op::query:
            if (request.text.size() > kMaxQueryBytes || paths::trim_white_space(request.text).empty())
                return fail(std::string(kBadQuery));
            break;
        case WorkerRequest::Op::image: TRY(validate_image(request.path)); break;
        case WorkerRequest::Op::prepare: break;
    }
    if (!state.model) {
        if (!state.loader) return fail(std::string(kLoadFailed));
        // When loading fails this returns before the assignment, and the state stays without a
        // model.
        state.model = TRY(state.loader());
    }
    switch (request.op) {
        // Reaching this point is the whole test: the model has loaded. The answer carries no
        // vector, as validate_response expects for preparation.
        case WorkerRequest::Op::prepare: return std::optional<std::vector<float>>{};
        case WorkerRequest::Op::query: {
            auto projected = state.model->project_queries({request.text});
            if (!projected) return fail(std::string(kQueryFailed));
            std::vector<std::vector<float>> vectors = nembra_embed::embedder::quantize_all(*projected);
            // One text went in, so exactly one vector must come out before the first is used.
            if (vectors.size() != 1) return fail(std::string(kBadVectorCount));
            TRY(validate_vector(vectors[0]));
            return std::optional<std::vector<float>>(std::move(vectors[0]));
        }
        case WorkerRequest::Op::image: {
            auto combined = state.model->embed_image(request.path);
            if (!combined) return fail(std::string(kImageFailed));
            std::vector<float> v = nembra_embed::quantize(*combined);
            TRY(validate_vector(v));
            return std::optional<std::vector<float>>(std::move(v));
        }
    }
    return fail(std::string(kEmbeddingFailed));
}

// Handles one message at a time until the stream ends. Quiet is the ordinary end: idle time over,
// input closed between messages, or a failure that was answered. Fatal means the two sides can no
// longer agree on where a message starts or ends, or that the stream itself failed.
ServeEnd serve(const std::function<RequestResult(const WorkerRequest&)>& handle, const ServeOptions& options) {
    const Clock& clock = *options.clock;
    std::string line;
    line.reserve(kReadChunkBytes);
    char chunk[kReadChunkBytes];
    for (;;) {
        // The deadline runs from the end of the previous answer; partial input does not move it.
        const MonoTime deadline = clock.now() + options.idle_limit;
        line.clear();
        for (;;) {
            // Running out of idle time ends quietly even when part of a line has arrived.
            if (auto ready = wait_io(options.in_fd, POLLIN, deadline, nullptr, clock); !ready)
                return ready.error().message == kTimedOut ? ServeEnd::quiet : ServeEnd::fatal;
            ssize_t n = ::read(options.in_fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return ServeEnd::fatal;
            }
            // End of input between messages means the client has closed the pipe; within a message
            // it means the request was cut short.
            if (n == 0) return line.empty() ? ServeEnd::quiet : ServeEnd::fatal;
            if (line.size() + static_cast<std::size_t>(n) > kMaxLineBytes) return ServeEnd::fatal;
            line.append(chunk, static_cast<std::size_t>(n));
            std::size_t lf = line.find('\n');
            if (lf == std::string::npos) continue;
            if (lf + 1 != line.size()) return ServeEnd::fatal;  // a second message before the answer
            break;
        }
        auto request = decode_request(line);
        // A line that cannot be decoded gets no answer; the client then sees the connection close.
        if (!request) return ServeEnd::fatal;

        RequestResult result = fail(std::string(kEmbeddingFailed));
        try {
            result = handle(*request);
        } catch (...) {
            result = fail(std::string(kEmbeddingFailed));
        }
        WorkerResponse response;
        if (result) response.vector = std::move(*result);
        else response.error = std::string(kEmbeddingFailed);
        auto text = encode_response(response);
        if (!text || text->size() >= kMaxLineBytes) return ServeEnd::fatal;
        text->push_back('\n');

        // Counted from the moment the answer is ready, so a slow model does not use up the time
        // for writing.
        const MonoTime write_deadline = clock.now() + options.write_limit;
        std::size_t written = 0;
        while (written < text->size()) {
            if (!wait_io(options.out_fd, POLLOUT, write_deadline, nullptr, clock)) return ServeEnd::fatal;
            ssize_t n = ::write(options.out_fd, text->data() + written, text->size() - written);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return ServeEnd::fatal;
            }
            if (n == 0) return ServeEnd::fatal;
            written += static_cast<std::size_t>(n);
        }
        // Ends after the error has been sent, so the next request meets a new process instead of a
        // model in an unknown state.
        if (!result) return ServeEnd::quiet;
    }
}

Status download_model(const std::atomic<bool>& cancel) {
    assets::DownloadOptions options;
    // The proxy is looked up for the URL being fetched, and the stop flag goes along so that a
    // cancel can reach the lookup as well.
    options.proxy = [](std::string_view url, const std::atomic<bool>& stop) { return system_proxy::lookup(url, &stop); };
    return assets::download(assets::app_model_dir(assets::kAppName), cancel, options);
}

namespace {

bool add_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// Returns false when the switch is absent, which tells the caller to carry on as the normal
// application. True means that the worker has run and finished.
bool run_screenshot_embedding_worker(const std::vector<std::string>& args) {
    bool worker = false;
    // Starts at 1 because the first argument is the program name.
    for (std::size_t i = 1; i < args.size(); ++i) worker = worker || args[i] == kWorkerSwitch;
    if (!worker) return false;
    // A client gone mid-answer must end us through the fatal path, not through SIGPIPE.
    ignore_sigpipe();
    // Indexing stays behind the user's own work: a lower priority, set before any kernel thread
    // exists so that they all inherit it, and one usable processor left free.
    constexpr int kWorkerNice = 10;
    // The priority is lowered but not raised: niceness 0 becomes 10, while 15 stays as it is.
    if (::getpriority(PRIO_PROCESS, 0) < kWorkerNice) ::setpriority(PRIO_PROCESS, 0, kWorkerNice);
    nembra_embed::set_num_threads(std::min(nembra_embed::num_threads(), nembra_embed::background_threads()));

    ServeEnd end = ServeEnd::fatal;
    // Standard input and output are the message channel, so other text printed to standard output
    // would corrupt the answers.
    if (add_nonblocking(0) && add_nonblocking(1)) {
        WorkerState state;
        end = serve([&state](const WorkerRequest& r) { return handle_request(r, state); });
    }
    // The state (model and all) is gone before the streams close.
    ::close(1);
    ::close(0);
    // A quiet end prints nothing, since idle workers are expected to stop.
    if (end == ServeEnd::fatal) native_diagnostic::write_text_line(kFatalLine);
    return true;
}

}  // namespace quillo::desktop::screenshot_embeddings
