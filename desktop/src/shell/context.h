// The application context: the built-in configuration the shell receives when it is built.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/capability.h"
#include "shell/local_file_scope.h"
#include "shell/types.h"
#include "shell/web_assets.h"

namespace quillo::shell {

// Our pages live on their own scheme, served from memory, never from the network.
inline constexpr std::string_view kPageScheme = "quillo-app";
inline constexpr std::string_view kPageOrigin = "quillo-app://localhost";
// Commands whose arguments or answers are bytes may also be called as a request to this path of
// our page scheme: "/__bridge/<command>?args=<percent-encoded JSON>", the bytes argument as the
// request body; a binary answer is the response body (application/octet-stream), any other
// answer the JSON envelope {ok, value | error} of the message channel.
inline constexpr std::string_view kBridgePath = "/__bridge/";
// Local files within the scope are served under this scheme.
inline constexpr std::string_view kAssetScheme = "asset";

struct PackageInfo {
    std::string name;
    std::string version;
    int major = 0, minor = 0, patch = 0;
    std::string authors;
    std::string description;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    PackageInfo package;
    std::string content_security_policy;
    std::vector<WindowConfig> windows;
    // Plugin settings by plugin name ("deep-link", "updater").
    nlohmann::json plugin_settings = nlohmann::json::object();
    std::string dev_url;
};

struct AppContext {
    AppConfig config;
    // 32 x 32 RGBA pixels, rows top to bottom, in read-only data of the program (not copied).
    std::span<const unsigned char> default_window_icon;
    Capability capability;
    std::optional<WebAssets> assets;
    LocalFileScope file_scope;
};

// "quillo-app://localhost/index.html?window=recorder" for "index.html?window=recorder"; an
// absolute URL stays as it is.
std::string page_url(std::string_view url);
// True when uri is a document of our own origin: our scheme and host exactly, then a path.
bool is_local_origin(std::string_view uri);
// Same scheme, host and port as origin_uri (for windows that show a foreign page).
bool same_origin(std::string_view a, std::string_view b);
// The path of one of our page URIs without query and fragment ("/index.html").
std::string page_path(std::string_view uri);

}  // namespace quillo::shell
