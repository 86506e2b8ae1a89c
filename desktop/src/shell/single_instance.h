// One running instance per user: a Unix socket in the user's private 0700 runtime folder. A second
// launch hands its arguments and working folder to the running instance and ends with status 0;
// the receiving side accepts only peers of the same user. A socket left by a crashed instance
// (nobody listening) is removed and taken over. A live instance that does not answer (stopped,
// hung) is never joined by a second primary: that launch is told so and ends.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillo/common/fd.h"
#include "quillo/common/result.h"
#include "quillo/common/threads.h"
#include "shell/application.h"

namespace quillo::shell {

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// "{id}_si.sock" with every "." and "-" of the identifier replaced by "_".
std::string single_instance_socket_name(std::string_view identifier);

class SingleInstance {
public:
    using Callback = std::function<void(Handover)>;

    // folder: the private runtime folder (created 0700 when missing, checked otherwise).
    SingleInstance(std::filesystem::path folder, std::string identifier,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
    ~SingleInstance();

    // unanswered: an instance runs (or is starting) but did not take the hand-over within the
    // limit; this launch must not go on. why() tells what happened.
    // refused: an instance runs, and this launch was told not to hand over (nothing was sent).
    enum class Role { primary, handed_over, unanswered, refused };
    // Hands over to a running instance, or becomes the running instance and starts listening;
    // every received hand-over is passed to on_handover on the listener thread. With may_hand_over
    // false a running instance is left untouched and the launch is refused.
    Result<Role> start(const Handover& ours, Callback on_handover, bool may_hand_over = true);
    const std::string& why() const { return why_; }
    void stop();
    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    Result<bool> try_handover(const Handover& ours, bool may_hand_over);
    Status listen_here();
    void serve(std::stop_token stop);

    std::filesystem::path folder_;
    std::filesystem::path socket_path_;
    std::filesystem::path lock_path_;
    std::chrono::milliseconds limit_;
    std::string why_;
    UniqueFd listen_fd_;
    // Written by stop: the serving thread sleeps in poll until a launch or this.
    UniqueFd wake_;
    Callback callback_;
    NamedThread thread_;
};

// Printed on standard error when the running instance does not answer; the launch ends with
// kUnansweredExitCode.
inline constexpr std::string_view kUnansweredText = "Quillo is already running but did not answer.";
inline constexpr int kUnansweredExitCode = 1;
// A launch whose hand-over the plugin's check refused ends with this status, after the check's
// lines went to standard error.
inline constexpr int kRefusedHandoverExitCode = 2;

// The shell plugin around SingleInstance: the hand-over callback runs on the main thread.
class SingleInstancePlugin final : public Plugin {
public:
    // refusal: the lines that forbid handing `ours` over to a running instance (none: hand over);
    // a first launch runs whatever it says.
    using Refusal = std::function<std::vector<std::string>(const Handover&)>;
    SingleInstancePlugin(std::string identifier, Handover ours, std::function<void(Application&, Handover)> callback,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(2000), Refusal refusal = {});
    std::string_view name() const override { return "single-instance"; }
    Result<PluginOutcome> initialize(Application& app) override;
    // The exit stops listening and removes the socket, so the next launch is the instance at once.
    void cleanup(Application& app) override;

private:
    std::string identifier_;
    Handover ours_;
    std::function<void(Application&, Handover)> callback_;
    std::chrono::milliseconds limit_;
    Refusal refusal_;
    std::unique_ptr<SingleInstance> instance_;
};

}  // namespace quillo::shell
