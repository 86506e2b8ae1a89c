// Runs one model download in a process of its own, so that a test can kill it mid-transfer.
//   nembra_download_helper FOLDER PINS_JSON ORIGIN CA_FILE CONNECT_TO RANGE_BYTES
// PINS_JSON: {"revision": "...", "files": [{"name": "...", "sha256": "...", "size": N}, ...]}.
// Prints "ok" or the error message on standard output.
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "nembra_embed/download.h"

int main(int argc, char** argv) {
    using namespace quillo::nembra_embed::assets;
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s FOLDER PINS_JSON ORIGIN CA_FILE CONNECT_TO RANGE_BYTES\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2]);
    nlohmann::json pins_json = nlohmann::json::parse(in);
    DownloadOptions options;
    options.pins.revision = pins_json["revision"];
    options.pins.files.clear();
    for (const auto& f : pins_json["files"]) options.pins.files.push_back({f["name"], f["sha256"], f["size"]});
    options.origin = argv[3];
    options.test_ca_file = argv[4];
    options.test_connect_to = {argv[5]};
    options.range_bytes = std::stoull(argv[6]);
    options.backoff_unit = std::chrono::milliseconds(1);
    std::atomic<bool> cancel{false};
    auto result = download(argv[1], cancel, options);
    std::printf("%s\n", result ? "ok" : result.error().message.c_str());
    return result ? 0 : 1;
}
