// One named stop stage run against a time limit: the operation runs on a thread of its own and
// the first outcome wins, its result or the time-out. An operation that never ends is left
// behind; its late result is ignored.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quillo/common/result.h"
#include "quillo/common/timer.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

// The limit of every stop stage, in seconds.
struct StopStageLimits {
    double screenDrain = 3;
    double streamStop = 15;  // per stream
    double microphone = 3;
    double mixedAudio = 3;
    double writerFinish = 60;
    double thumbnail = 15;
};

// "Stopping capture timed out after 15s at stage: stopping capture stream" (whole seconds).
std::string stopTimeoutMessage(double seconds, std::string_view stage);

// The first of several results; settled once, waited for by one caller.
template <class T>
class StopTimeoutRace {
public:
    // Records the first result; later ones are ignored.
    void settle(Result<T> result) {
        {
            std::lock_guard lock(mutex_);
            if (result_) return;
            result_.emplace(std::move(result));
        }
        cv_.notify_all();
    }
    // The recorded result, waiting for it when there is none yet.
    Result<T> firstResult() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return result_.has_value(); });
        return *result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Result<T>> result_;
};

template <class T>
Result<T> withStopTimeout(double seconds, std::string_view stage, std::function<Result<T>()> operation,
                          TimerService& timers) {
    auto race = std::make_shared<StopTimeoutRace<T>>();
    try {
        std::thread([race, operation = std::move(operation)] {
            try {
                race->settle(operation());
            } catch (const std::exception& e) {
                race->settle(std::unexpected(cliError(e.what())));
            } catch (...) {
                race->settle(std::unexpected(cliError("Unexpected failure.")));
            }
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(cliError(e.what()));
    }
    const auto limit = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
    TimerId timer = timers.schedule_after(limit, [race, message = stopTimeoutMessage(seconds, stage)] {
        race->settle(std::unexpected(cliError(message)));
    });
    Result<T> outcome = race->firstResult();
    timers.cancel(timer);
    return outcome;
}

}  // namespace quillo::capture
