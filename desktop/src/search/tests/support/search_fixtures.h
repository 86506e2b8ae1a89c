// Shared pieces of the local search tests: PNG files (headers only, or rendered text), the tiny
// model folder verified under the fixture pins, and the worker program pinned to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nembra_embed/assets.h"
#include "search/embedding_client.h"
#include "support/text_png.h"
#include "search/tests/support/worker_test_pins.h"
#include "support/program_runner.h"
#include "worker_reference.h"

namespace quillo::desktop::testing {

namespace fs = std::filesystem;

// Local search without the model: no vectors, and a set-up that does nothing.
class NoModel final : public screenshot_embeddings::EmbeddingService {
public:
    Result<screenshot_embeddings::EmbeddingModelStatus> model_status() override {
        screenshot_embeddings::EmbeddingModelStatus s;
        s.error = "The search model is not installed.";
        return s;
    }
    Status prepare_model(const std::atomic<bool>&) override { return {}; }
    Result<screenshot_embeddings::Vector> embed_image(const std::string&, const std::atomic<bool>&) override {
        return fail("no model");
    }
    Result<screenshot_embeddings::Vector> embed_query(const std::string&, const std::atomic<bool>&) override {
        return fail("no model");
    }
    void release_worker() override {}
};

inline void write_bytes(const fs::path& to, const std::string& bytes) {
    fs::create_directories(to.parent_path());
    std::ofstream(to, std::ios::binary) << bytes;
}

// A PNG signature and header of the given size, padded to length bytes (at least 33).
inline std::string png_header(std::uint32_t width, std::uint32_t height, std::size_t length = 64) {
    std::string s = "\x89PNG\r\n\x1a\n";
    s += std::string("\0\0\0\x0dIHDR", 8);
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
    s += std::string("\x08\x02\0\0\0", 5);
    s += std::string("\0\0\0\0", 4);
    if (s.size() < length) s += std::string(length - s.size(), '\0');
    return s;
}

inline void render_text_png(const fs::path& to, const std::vector<std::string>& lines, int width = 960,
                            int height = 320) {
    ASSERT_TRUE(quillo::test::write_text_png(to, lines, width, height)) << to;
}

// The fixture model copied into folder with a manifest that verifies under the fixture pins.
inline void install_tiny_model(const fs::path& folder) {
    namespace assets = nembra_embed::assets;
    const assets::ModelPins pins = worker_test_pins();
    fs::create_directories(folder);
    assets::Manifest manifest{pins.revision, {}};
    std::atomic<bool> cancel{false};
    for (const auto& f : pins.files) {
        fs::copy_file(nembra_embed::testing::worker_model_dir() / f.name, folder / f.name,
                      fs::copy_options::overwrite_existing);
        manifest.files[f.name] = assets::hash_file(folder / f.name, f.name, cancel).value();
    }
    std::ofstream(folder / assets::kManifestName) << assets::manifest_text(manifest).value();
    ASSERT_EQ(assets::inspect(folder, pins), assets::ModelAssetsState(assets::Ready{}));
}

// quillo-desktop as built, pinned to the fixture model.
inline fs::path worker_program() { return test::app_dir().parent_path() / "worker-test-app" / "quillo-desktop"; }

}  // namespace quillo::desktop::testing
