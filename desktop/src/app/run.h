// Program start-up: the built-in application context (configuration, windows, page grant, web
// files) and the start-up order that wires the desktop program together.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quillo/common/result.h"
#include "quillo/common/timer.h"
#include "shell/application.h"
#include "shell/context.h"
#include "shell/web_assets.h"

namespace quillo::desktop::run {

inline constexpr std::string_view kProductName = "Quillo";
inline constexpr std::string_view kVersion = "0.5.200";
inline constexpr std::string_view kDeepLinkScheme = "quillo";
// The context thread's stack.
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The content-security policy of every page, before the script digests are appended.
std::string content_security_policy();
// The seven built-in windows, in creation order.
std::vector<shell::WindowConfig> built_in_windows();
// The grant of shell operations to our pages.
shell::Capability page_grant();
// The local-file scope with the home-based folders resolved ("$HOME/..." on the original system).
std::vector<std::string> local_file_scope_patterns();
// Registers the twenty shared states in their fixed order and initial state; a type registered
// twice is an error (fatal at start-up).
Status register_states(shell::Builder& builder);
// The desktop's timer thread ("quillo-timer"): lease wake-ups and the deferred start-up show.
TimerService& desktop_timers();
// The whole context, built once on the context thread.
Result<shell::AppContext> inner(const shell::WebAssetTable& web);

struct Options {
    std::vector<std::string> args;  // argv, program path first
    const shell::WebAssetTable* web = nullptr;
    // Test hook: runs on the main thread right after the set-up sequence succeeded.
    std::function<void(shell::Application&)> after_setup;
};

// A fatal error of start-up or set-up: the message on standard error, then status 101 at once.
[[noreturn]] void fatal(const std::string& message);

// Application mode: ends the process with the exit status once the event loop has ended (0, the
// application's exit code, or 101 for a fatal error of start-up or set-up); returns that status
// only for a launch that handed its arguments over to the running instance.
int run(const Options& options);

}  // namespace quillo::desktop::run
