// Round trips through the page command channel of the real shell (GTK/WebKit): a trivial command
// answered by the bare handler and one through the command table, and a 16 MiB byte array both
// ways as a JSON number array (how byte lists travel as commands) against base64 text.
//
//   command_roundtrip [trips] [MiB] [repetitions]     (needs a DISPLAY; see command_roundtrip.sh)
//
// Prints one JSON line of figures, timed in the page.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "commands/command_table.h"
#include "app/run.h"
#include "shell/application.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/web_assets.h"

const quillo::shell::WebAssetTable& quillo_command_roundtrip_web_assets();

namespace {

using Json = nlohmann::json;
namespace shell = quillo::shell;

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

size_t unbase64_size(const std::string& text) {
    std::string out(3 * (text.size() / 4), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return 0;
    size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    return static_cast<size_t>(n) - pad;
}

std::string pattern(size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i * 31);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int trips = argc > 1 ? std::atoi(argv[1]) : 500;
    int mib = argc > 2 ? std::atoi(argv[2]) : 16;
    int reps = argc > 3 ? std::atoi(argv[3]) : 3;
    auto dir = std::filesystem::temp_directory_path() / fmt::format("quillo-roundtrip-{}", ::getpid());
    shell::GtkBackendOptions options;
    options.data_dir = dir / "data";
    options.cache_dir = dir / "cache";
    auto backend = shell::GtkBackend::create(std::move(options));
    if (!backend) {
        std::fprintf(stderr, "command_roundtrip: %s\n", backend.error().message.c_str());
        return 1;
    }
    auto table = quillo::desktop::command_table::build();
    shell::AppContext ctx;
    ctx.config.content_security_policy = "default-src 'self'; script-src 'self'; object-src 'none';";
    shell::WindowConfig w;
    w.label = "main";
    w.url = fmt::format("index.html?trips={}&mib={}&reps={}", trips, mib, reps);
    ctx.config.windows = {w};
    ctx.assets.emplace(quillo_command_roundtrip_web_assets());
    shell::Builder builder;
    if (!quillo::desktop::run::register_states(builder)) return 1;
    int status = 1;
    builder.on_command([&](shell::Application& app, const shell::PageCall& call, shell::CommandReply reply) {
        const Json& a = call.args;
        if (call.command == "bench_noop") return reply(Json(nullptr));
        if (call.command == "bench_bytes_out") {
            std::string bytes = pattern(a.at("len").get<size_t>());
            Json arr = Json::array();
            arr.get_ref<Json::array_t&>().reserve(bytes.size());
            for (unsigned char c : bytes) arr.push_back(c);
            return reply(std::move(arr));
        }
        if (call.command == "bench_bytes_in") return reply(Json(a.at("bytes").size()));
        if (call.command == "bench_b64_out") return reply(Json(base64(pattern(a.at("len").get<size_t>()))));
        if (call.command == "bench_b64_in") return reply(Json(unbase64_size(a.at("data").get<std::string>())));
        if (call.command == "bench_report") {
            std::printf("%s\n", a.at("text").get<std::string>().c_str());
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
    int code = built->app->run();
    std::filesystem::remove_all(dir);
    return code == 0 ? status : code;
}
