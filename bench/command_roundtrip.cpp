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

#include "page_bench.h"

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
    shell::WindowConfig w;
    w.label = "main";
    w.url = fmt::format("index.html?trips={}&mib={}&reps={}", trips, mib, reps);
    const int status = quillo::bench::run_page_bench({
        .name = "command_roundtrip",
        .dir = dir,
        .content_security_policy = "default-src 'self'; script-src 'self'; object-src 'none';",
        .window = w,
        .assets = &quillo_command_roundtrip_web_assets(),
        .own = [](const shell::PageCall& call, const shell::CommandReply& reply) {
            const Json& a = call.args;
            if (call.command == "bench_noop") {
                reply(Json(nullptr));
            } else if (call.command == "bench_bytes_out") {
                std::string bytes = pattern(a.at("len").get<size_t>());
                Json arr = Json::array();
                arr.get_ref<Json::array_t&>().reserve(bytes.size());
                for (unsigned char c : bytes) arr.push_back(c);
                reply(std::move(arr));
            } else if (call.command == "bench_bytes_in") {
                reply(Json(a.at("bytes").size()));
            } else if (call.command == "bench_b64_out") {
                reply(Json(base64(pattern(a.at("len").get<size_t>()))));
            } else if (call.command == "bench_b64_in") {
                reply(Json(unbase64_size(a.at("data").get<std::string>())));
            } else {
                return false;
            }
            return true;
        },
    });
    std::filesystem::remove_all(dir);
    return status;
}
