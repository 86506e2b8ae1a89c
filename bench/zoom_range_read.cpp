// Reading a take into a page: the editor's range command over our page scheme (16 MiB chunks, as
// the editor reads) against a plain fetch of the same file from a loopback static server, both in
// the same WebKitGTK web view.
//
//   zoom_range_read [MiB] [repetitions]     (needs a DISPLAY; see zoom_range_read.sh)
//
// Prints one JSON line: MB/s of each way and their ratio (range command / static server).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "loopback_folder_server.h"
#include "page_bench.h"

const quillo::shell::WebAssetTable& quillo_zoom_range_read_web_assets();

namespace {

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
    int status = 1;
    {
        // The peer: a static file server on loopback.
        quillo::bench::LoopbackFolderServer server(take);
        shell::WindowConfig w;
        w.label = "zoom-editor";
        w.url = fmt::format("index.html?path={}&port={}&bytes={}&reps={}", file.string(), server.port(),
                            static_cast<std::uint64_t>(mib) << 20, reps);
        w.visible = true;
        status = quillo::bench::run_page_bench({
            .name = "zoom_range_read",
            .dir = dir,
            .content_security_policy = "default-src 'self'; script-src 'self'; connect-src 'self' http://127.0.0.1:*; object-src 'none';",
            .window = w,
            .assets = &quillo_zoom_range_read_web_assets(),
        });
    }
    fs::remove_all(dir);
    return status;
}
