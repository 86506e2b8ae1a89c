// The application's side of the embedding worker: the model's state, the model setup (download,
// verification, trial load), and image and query vectors from at most one worker child process,
// started on demand, reused while busy, stopped after a minute idle, with queries served before
// background image requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "nembra_embed/assets.h"
#include "quillo/common/clock.h"
#include "quillo/common/guarded.h"
#include "quillo/common/process.h"
#include "quillo/common/result.h"
#include "search/screenshot_embeddings.h"

namespace quillo::desktop::screenshot_embeddings {

namespace fs = std::filesystem;

inline constexpr std::string_view kSetupStateUnavailable = "Model setup state is unavailable.";
inline constexpr std::string_view kBeingPrepared = "The search model is being prepared.";
inline constexpr std::string_view kSetUpFirst = "Set up the search model before searching screenshots.";
inline constexpr std::string_view kBusy = "The embedding worker is busy. Try again shortly.";
inline constexpr std::string_view kUnavailable = "The embedding worker is unavailable.";
inline constexpr std::string_view kCannotInspect = "Could not inspect the embedding worker.";
inline constexpr std::string_view kCannotLocate = "Could not locate Quillo.";
inline constexpr std::string_view kCannotStart = "Could not start the embedding worker.";
inline constexpr std::string_view kCannotConnect = "Could not connect to the embedding worker.";
inline constexpr std::string_view kCannotConfigure = "Could not configure the embedding worker connection.";
inline constexpr std::string_view kCannotEncode = "Could not encode the embedding request.";
inline constexpr std::string_view kRequestTooLarge = "The embedding request is too large.";
inline constexpr std::string_view kCannotWrite = "Could not write to the embedding worker.";
inline constexpr std::string_view kConnectionClosed = "The embedding worker connection closed.";
inline constexpr std::string_view kCannotRead = "Could not read the embedding worker connection.";
inline constexpr std::string_view kStoppedBeforeAnswer = "The embedding worker stopped before it answered.";
inline constexpr std::string_view kClosedWithinMessage = "The embedding worker connection closed within a message.";
inline constexpr std::string_view kMessageTooLarge = "The embedding message is too large.";
inline constexpr std::string_view kExtraMessages = "The embedding worker received extra messages.";
inline constexpr std::string_view kInvalidAnswer = "The embedding worker sent an invalid answer.";
inline constexpr std::string_view kPathNotUtf8 = "The screenshot path is not valid UTF-8.";
inline constexpr std::string_view kSetupRunning = "Model setup is already running.";
inline constexpr std::string_view kCannotCreateFolder = "Could not create the model folder.";
inline constexpr std::string_view kCannotLockSetup = "Could not lock model setup.";
inline constexpr std::string_view kSetupLockName = ".setup-lock";

struct EmbeddingModelStatus {
    bool ready = false;
    bool downloading = false;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> error;
    // The build carries real model pins; without them there is no model to set up.
    bool configured = true;
    bool operator==(const EmbeddingModelStatus&) const = default;
};
// {"ready", "downloading", "downloadedBytes", "totalBytes", "error", "configured"} in this order.
nlohmann::ordered_json to_json(const EmbeddingModelStatus& status);

using Vector = std::vector<float>;

// What local search needs of the embedding model; tests of search give their own.
class EmbeddingService {
public:
    virtual ~EmbeddingService() = default;
    virtual Result<EmbeddingModelStatus> model_status() = 0;
    virtual Status prepare_model(const std::atomic<bool>& cancel) = 0;
    virtual Result<Vector> embed_image(const std::string& path, const std::atomic<bool>& cancel) = 0;
    virtual Result<Vector> embed_query(const std::string& text, const std::atomic<bool>& cancel) = 0;
    virtual void release_worker() = 0;
};

struct ClientOptions {
    // The program started as the worker; the running executable by default.
    std::function<Result<fs::path>()> worker_program;
    nembra_embed::assets::ModelPins pins = nembra_embed::assets::pinned_model();
    fs::path model_folder = nembra_embed::assets::app_model_dir(nembra_embed::assets::kAppName);
    // Fills the model folder; download_model's hub download by default.
    std::function<Status(const fs::path& folder, const std::atomic<bool>& cancel)> download;
    const Clock* clock = &system_clock();
    std::chrono::seconds idle_limit{60};
    Duration exchange_limit = std::chrono::seconds(300);
    Duration lock_wait = std::chrono::seconds(300);
    std::chrono::milliseconds lock_poll{10};
    std::chrono::milliseconds reaper_interval{5'000};
    bool start_reaper = true;
    // Added to the worker's niceness, so that indexing never makes the desktop sluggish.
    int worker_nice = 10;
};

class EmbeddingClient final : public EmbeddingService {
public:
    explicit EmbeddingClient(ClientOptions options = {});
    ~EmbeddingClient() override;
    EmbeddingClient(const EmbeddingClient&) = delete;
    EmbeddingClient& operator=(const EmbeddingClient&) = delete;

    Result<EmbeddingModelStatus> model_status() override;
    Status prepare_model(const std::atomic<bool>& cancel) override;
    Result<Vector> embed_image(const std::string& path, const std::atomic<bool>& cancel) override;
    Result<Vector> embed_query(const std::string& text, const std::atomic<bool>& cancel) override;
    // Stops an idle worker when nobody holds the client; never waits.
    void release_worker() override;

    // One round of the reaper: stops a worker idle for the limit when the client is free.
    void reap_idle();
    // The running worker's process id, if any (for tests and diagnostics; tries the lock once).
    std::optional<pid_t> worker_pid();
    // Test hooks.
    void poison_client_for_test();
    void poison_setup_state_for_test() { setup_state_.poison_for_test(); }

private:
    struct Worker {
        process::Child child;
        MonoTime last_used;
    };
    struct SetupState {
        bool running = false;
        std::optional<std::string> error;
    };

    Result<Vector> call(const WorkerRequest& request, bool query, const std::atomic<bool>& cancel);
    Result<WorkerResponse> call_locked(const WorkerRequest& request, const std::atomic<bool>& cancel);
    Result<WorkerResponse> exchange(Worker& worker, const WorkerRequest& request, const std::atomic<bool>& cancel);
    Status prepare_locked(const std::atomic<bool>& cancel);
    Result<Worker> start_worker();
    void stop_worker() { slot_.reset(); }
    EmbeddingModelStatus status_of(const SetupState& state) const;

    ClientOptions options_;
    // The slot and the lock that entitles its holder to use the worker.
    std::mutex client_mutex_;
    std::atomic<bool> client_poisoned_{false};
    std::optional<Worker> slot_;
    std::atomic<int> waiting_queries_{0};
    std::mutex setup_lock_;
    Guarded<SetupState> setup_state_{std::string(kSetupStateUnavailable)};

    std::mutex reaper_mutex_;
    std::condition_variable reaper_wake_;
    bool reaper_stop_ = false;
    std::thread reaper_;
};

// The process-wide client that the application uses, created on first use.
EmbeddingClient& client();

}  // namespace quillo::desktop::screenshot_embeddings
