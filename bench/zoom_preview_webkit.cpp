// Frame rate of the zoom editor's preview in WebKitGTK: the real editor page (the program's own
// built-in pages and command table) plays a take with one zoom block, against a <video> element
// playing the same H.264 stream in the same web view. The driver script (zoom_preview_webkit.js)
// runs in the page and sends its figures back with the last call.
//
//   zoom_preview_webkit <take folder> <peer mp4> [seconds] [runs]   (see zoom_preview_webkit.sh)
#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "loopback_folder_server.h"
#include "page_bench.h"

const quillo::shell::WebAssetTable& quillo_built_in_web_assets();

namespace {

using Json = nlohmann::json;
namespace shell = quillo::shell;
namespace fs = std::filesystem;

constexpr const char* kTakeId = "rec_benchpreviewfpsaa";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Driver {
    shell::Application* app = nullptr;
    std::string script;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zoom_preview_webkit <take folder> <peer mp4> [seconds] [runs]\n");
        return 2;
    }
    const fs::path source_take = fs::absolute(argv[1]);
    const fs::path peer = fs::absolute(argv[2]);
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 2;
    const fs::path dir = fs::temp_directory_path() / fmt::format("quillo-zoom-preview-{}", ::getpid());
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    const fs::path take = dir / "share" / "Quillo" / "Recordings" / kTakeId;
    fs::create_directories(take.parent_path());
    fs::copy(source_take, take, fs::copy_options::recursive);

    int status = 1;
    {
        // The peer's file, from a loopback server (a <video> cannot load from the page scheme).
        quillo::bench::LoopbackFolderServer server(peer.parent_path());
        shell::WindowConfig w;
        w.label = "zoom-editor";
        w.title = "Quillo Editor";
        w.url = fmt::format("index.html?window=zoom-editor&recordingId={}", kTakeId);
        w.width = 1600;
        w.height = 1000;
        w.visible = true;
        // The driver goes in once the page has loaded; it ignores every evaluation after the first.
        const Json config = {{"seconds", seconds}, {"runs", runs}, {"width", 1920},
                             {"peerUrl", fmt::format("http://127.0.0.1:{}/{}", server.port(), peer.filename().string())}};
        Driver driver{nullptr, fmt::format("window.__benchConfig = {};\n{}", config.dump(), read_text(QUILLO_ZOOM_PREVIEW_DRIVER))};
        status = quillo::bench::run_page_bench({
            .name = "zoom_preview_webkit",
            .dir = dir,
            .content_security_policy =
                "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
                "media-src 'self' blob:; connect-src 'self' http://127.0.0.1:*; object-src 'none';",
            .window = w,
            .assets = &quillo_built_in_web_assets(),
            .started =
                [&](shell::Application& app) {
                    driver.app = &app;
                    g_timeout_add(
                        1000,
                        [](gpointer p) -> gboolean {
                            auto* d = static_cast<Driver*>(p);
                            d->app->backend().evaluate_in_page("zoom-editor", d->script);
                            return G_SOURCE_CONTINUE;
                        },
                        &driver);
                },
        });
    }
    fs::remove_all(dir);
    return status;
}
