// The shell's updater plugin: the pages' update operations over the updater module.
//   shell:updater.check {proxy?: string|null}
//       -> null, or {rid, currentVersion, version, date, body}: a handle on the newer version
//   shell:updater.download_and_install {rid} -> null once the new version is in place; the
//       restart then starts it. Progress goes to the calling window as the event
//       "quillo-update-download-progress" {received, total}.
//   shell:resources.close {rid} -> null (only for the plugin's own handles)
// Endpoints and key come from the configuration's "updater" settings.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "shell/application.h"

namespace quillo::desktop::updater {

inline constexpr std::string_view kProgressEvent = "quillo-update-download-progress";

struct PluginOptions {
    // The folder to update; the running program's own when absent.
    std::optional<std::filesystem::path> install_dir;
};

std::unique_ptr<shell::Plugin> make_plugin(PluginOptions options = {});

}  // namespace quillo::desktop::updater
