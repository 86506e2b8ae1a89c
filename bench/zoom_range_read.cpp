// Reading a take into a page: the editor's range command over our page scheme (16 MiB chunks, as
// the editor reads) against a plain fetch of the same file from a loopback static server, both in
// the same WebKitGTK web view.
//
//   zoom_range_read [MiB] [repetitions]     (needs a DISPLAY; see zoom_range_read.sh)
//
// Prints one JSON line: MB/s of each way and their ratio (range command / static server).
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/run.h"
#include "commands/command_table.h"
#include "shell/application.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/web_assets.h"

const quillo::shell::WebAssetTable& quillo_zoom_range_read_web_assets();

namespace {

using Json = nlohmann::json;
namespace shell = quillo::shell;
namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
    const int mib = argc > 1 ? std::atoi(argv[1]) : 200;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path dir = fs::temp_directory_path() / fmt::format("quillo-zoom-range-{}", ::getpid());
    // A data folder of our own, with one take holding the file.
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    const fs::path take = dir / "share" / "Quillo" / "Recordings" / "rec_bench" / "segments" / "video";
    fs::create_directories(take);
    const fs::path file = take / "segment_000.m4s";
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int m = 0; m < mib; ++m) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(m)) & 0xff);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // The peer: a static file server on loopback.
    httplib::Server server;
    server.set_mount_point("/", take.string());
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_header("Cache-Control", "no-store");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    shell::GtkBackendOptions options;
    options.data_dir = dir / "web-data";
    options.cache_dir = dir / "web-cache";
    auto backend = shell::GtkBackend::create(std::move(options));
    if (!backend) {
        std::fprintf(stderr, "zoom_range_read: %s\n", backend.error().message.c_str());
        return 1;
    }
    auto table = quillo::desktop::command_table::build();
    shell::AppContext ctx;
    ctx.config.content_security_policy =
        "default-src 'self'; script-src 'self'; connect-src 'self' http://127.0.0.1:*; object-src 'none';";
    shell::WindowConfig w;
    w.label = "zoom-editor";
    w.url = fmt::format("index.html?path={}&port={}&bytes={}&reps={}", file.string(), port,
                        static_cast<std::uint64_t>(mib) << 20, reps);
    w.visible = true;
    ctx.config.windows = {w};
    ctx.assets.emplace(quillo_zoom_range_read_web_assets());
    shell::Builder builder;
    if (!quillo::desktop::run::register_states(builder)) return 1;
    int status = 1;
    builder.on_command([&](shell::Application& app, const shell::PageCall& call, shell::CommandReply reply) {
        if (call.command == "bench_report") {
            std::printf("%s\n", call.args.at("text").get<std::string>().c_str());
            std::fflush(stdout);
            status = 0;
            reply(Json(nullptr));
            app.exit(0);
            return;
        }
        table.dispatch(app, call, std::move(reply));
    });
    auto built = builder.build(**backend, std::move(ctx));
    if (!built || !built->app) return 1;
    const int code = built->app->run();
    server.stop();
    serving.join();
    fs::remove_all(dir);
    return code == 0 ? status : code;
}
