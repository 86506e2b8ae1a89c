// The local copies of a cloud library page: uploaded artifacts of this run first, then PNG files of
// the offline folder whose names hold the screenshot's id.
#include <gtest/gtest.h>

#include <fstream>

#include "screenshots/screenshot_library_files.h"
#include "support/temp_home.h"
#include "support/text_png.h"

namespace quillo::desktop::screenshot_files {
namespace {

namespace fs = std::filesystem;
namespace artifacts = screenshot_artifacts;
using screenshot_search_store::DesktopScreenshot;

// Checks how enrich_screenshots fills the local artifact id and file path of cloud library
// entries. The fixture keeps an artifact store and settings whose offline folder lies in the
// temporary home; uploaded() adds artifacts, png_file() adds files, and page() builds entries that
// already carry stale local values. Tests prepare those sources, run the call over a page and
// compare the local fields. Because entries start out stale, an emptied field proves the call
// wrote it, and an unchanged one proves that it stopped before writing.
constexpr const char* kA = "sht_aaaaaaaaaaaaaaaa";
constexpr const char* kB = "sht_bbbbbbbbbbbbbbbb";
constexpr const char* kC = "sht_cccccccccccccccc";

class LibraryFiles : public test::TempHomeTest {
protected:
    artifacts::ScreenshotArtifactStore store;
    screenshot_settings::ScreenshotSettingsStore settings;
    fs::path offline = temp_home_.home() / "Screenshots";

    void SetUp() override {
        fs::create_directories(offline);
        set_offline_folder(offline.string());
    }
    // Replaces the cached settings as a whole, so everything but the folder is back at its
    // default; nullopt means that no folder is chosen. A failing ASSERT returns only from this
    // helper, not from the test body that called it.
    void set_offline_folder(std::optional<std::string> folder) {
        auto s = screenshot_settings::ScreenshotSettings::defaults();
        s.offline_folder = std::move(folder);
        ASSERT_TRUE(settings.cached.with([&](std::optional<screenshot_settings::ScreenshotSettings>& c) { c = s; }));
    }
    // An artifact of this run uploaded as cloud_id; saved copies are revealed before the temporary PNG.
    std::string uploaded(const std::string& cloud_id, std::optional<std::string> saved = std::nullopt) {
        artifacts::NewScreenshotArtifact n;
        // The letter depends on how many artifacts are stored: the first id is sht_ and sixteen m,
        // the second sht_ and sixteen n. That keeps ids distinct from each other and from the
        // cloud ids above.
        n.artifact_id = "sht_" + std::string(16, char('m' + store.recent()->size()));
        n.file_name = "x.png";
        // No file is written at this path, yet it is the one expected as the local file when no
        // saved copy is given.
        n.temp_path = temp_home_.home() / (n.artifact_id + ".png");
        n.saved_path = std::move(saved);
        auto a = store.insert(n).value();
        EXPECT_TRUE(store.set_upload_state(a, artifacts::UploadUploaded{cloud_id, "https://quillo.app/s/1"}));
        return a.artifact_id;
    }
    fs::path png_file(const std::string& name) {
        EXPECT_TRUE(test::write_text_png(offline / name, {"saved"}, 40, 20));
        return offline / name;
    }
    static std::vector<DesktopScreenshot> page(std::initializer_list<const char*> ids) {
        std::vector<DesktopScreenshot> out;
        for (const char* id : ids) {
            DesktopScreenshot s;
            s.screenshot_id = id;
            s.local_artifact_id = "stale";
            s.local_file_path = "/stale.png";
            out.push_back(s);
        }
        return out;
    }
};

TEST_F(LibraryFiles, ArtifactsComeFirstThenFilesAndTheRestIsCleared) {
    const std::string artifact_a = uploaded(kA, "/saved/a.png");
    png_file(std::string("Quillo ") + kA + ".png");  // the artifact wins over the file
    const fs::path b = png_file(std::string("Quillo Screenshot ") + kB + " edited.png");
    auto shots = page({kA, kB, kC});
    ASSERT_TRUE(enrich_screenshots(shots, store, settings));
    EXPECT_EQ(shots[0].local_artifact_id, artifact_a);
    EXPECT_EQ(shots[0].local_file_path, "/saved/a.png");
    EXPECT_EQ(shots[1].local_artifact_id, std::nullopt);
    EXPECT_EQ(shots[1].local_file_path, b.string());
    // A file match has no artifact behind it, so the stale id has to be cleared even though a path
    // was found.
    EXPECT_EQ(shots[2].local_artifact_id, std::nullopt);
    EXPECT_EQ(shots[2].local_file_path, std::nullopt);
}

TEST_F(LibraryFiles, OnlyRealPngsWithALowerCaseEndingAndTheIdMatch) {
    // Name and ending both fit here, so only the content can rule the file out.
    std::ofstream(offline / (std::string(kA) + " photo.png")) << "\xFF\xD8\xFF\xE0 a JPEG in disguise";
    png_file(std::string(kA) + " upper.PNG");
    png_file(std::string(kB) + ".png.txt");
    const fs::path target = png_file("elsewhere.png");
    // The target's own name holds no id, so the match has to come from the link's name, and the
    // path expected below is the link rather than what it points to.
    fs::create_symlink(target, offline / (std::string("link ") + kB + ".png"));
    // A directory whose name fits in full must still not be taken for a picture.
    fs::create_directory(offline / (std::string("folder ") + kC + ".png"));
    auto shots = page({kA, kB, kC});
    ASSERT_TRUE(enrich_screenshots(shots, store, settings));
    EXPECT_EQ(shots[0].local_file_path, std::nullopt);
    EXPECT_EQ(shots[1].local_file_path, (offline / (std::string("link ") + kB + ".png")).string());
    EXPECT_EQ(shots[2].local_file_path, std::nullopt);

    // A good file beside the disguised one still matches.
    const fs::path real = png_file(std::string("real ") + kA + ".png");
    // The same entries go through again, so an earlier empty result must give way to the new file.
    ASSERT_TRUE(enrich_screenshots(shots, store, settings));
    EXPECT_EQ(shots[0].local_file_path, real.string());
}

TEST_F(LibraryFiles, AnIdOutOfTheScreenshotFormNeverMatchesAFile) {
    png_file(std::string("Quillo ") + kA + ".png");
    // The first three are all substrings of the file's name, so a plain search for the id would
    // match them; the last differs from the real id only in case.
    auto shots = page({"", "s", "sht_", "SHT_AAAAAAAAAAAAAAAA"});
    ASSERT_TRUE(enrich_screenshots(shots, store, settings));
    for (const auto& s : shots) EXPECT_EQ(s.local_file_path, std::nullopt) << "'" << s.screenshot_id << "'";
}

TEST_F(LibraryFiles, WithoutAnOfflineFolderOnlyArtifactsCount) {
    png_file(std::string("Quillo ") + kB + ".png");
    set_offline_folder(std::nullopt);
    const std::string artifact_a = uploaded(kA);
    auto shots = page({kA, kB});
    ASSERT_TRUE(enrich_screenshots(shots, store, settings));
    EXPECT_EQ(shots[0].local_artifact_id, artifact_a);
    EXPECT_EQ(shots[0].local_file_path, (temp_home_.home() / (artifact_a + ".png")).string());
    EXPECT_EQ(shots[1].local_file_path, std::nullopt);

    // The newest of two artifacts uploaded as one screenshot wins.
    const std::string newer = uploaded(kA);
    ASSERT_TRUE(enrich_screenshots(shots, store, settings));
    EXPECT_EQ(shots[0].local_artifact_id, newer);
}

TEST_F(LibraryFiles, AnUnavailableArtifactStoreFailsAndChangesNothing) {
    // Makes the store's list unusable, so the call has to fail while the entries still hold their
    // old values.
    store.list_for_test().poison_for_test();
    auto shots = page({kA});
    auto r = enrich_screenshots(shots, store, settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Screenshot artifact state is unavailable.");
    EXPECT_EQ(shots[0].local_artifact_id, "stale");
    EXPECT_EQ(shots[0].local_file_path, "/stale.png");
}

}  // namespace
}  // namespace quillo::desktop::screenshot_files
