/*
 * Scans the arguments for the first informational switch and returns the complete text for it, so
 * that printing and ending the process stay with the caller.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include "app/run.h"

namespace quillo::desktop::command_line {

namespace {

std::string help_text() {
    // The numbered fields let one product-name argument fill three places. A literal brace added
    // to this text would have to be doubled for fmt.
    return fmt::format(
        "Usage: quillo-desktop [quillo://LINK]\n"
        "\n"
        "{0} {1}: screenshots, scrolling captures and screen recordings.\n"
        "Starts {0} in the system tray. When {0} is already running, the link (if any) is handed to it\n"
        "and this launch ends; a link it would refuse is not handed over, and this launch ends with\n"
        "status 2 and the reason on standard error.\n"
        "\n"
        "Options:\n"
        "  --help       show this help and exit\n"
        "  --version    show the version and exit\n"
        "\n"
        "Links: quillo://app/... opens a view of the main window or starts a capture.\n",
        run::kProductName, run::kVersion);
}

}  // namespace

std::optional<std::string> informational_text(const std::vector<std::string>& args) {
    // An empty vector and one with just the program path both skip the loop and give nullopt.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help") return help_text();
        if (args[i] == "--version") return fmt::format("quillo-desktop {}\n", run::kVersion);
    }
    return std::nullopt;
}

}  // namespace quillo::desktop::command_line
