// The take listing and file access of the zoom bridge on a take recorded by the real capture
// program, the confinement of every path to the two roots, and the edit document.
#include <gtest/gtest.h>

#include <fstream>

#include "quillo/common/paths.h"
#include "zoom/tests/zoom_take_fixture.h"
#include "zoom/zoom_edit_document.h"
#include "zoom/zoom_file_access.h"
#include "zoom/zoom_paths.h"
#include "zoom/zoom_take_list.h"

namespace quillo::desktop::zoom {
namespace {

using namespace testing;

// Puts a recorded take into a temporary data folder and points the zoom file calls at it. The
// listing gives segment paths, and the size and range calls accept those paths only after checking
// that they stay inside the storage roots; the edit document is reached by take id instead. Tests
// may change the take's files, so each one gets its own install.
class ZoomFiles : public test::TempHomeTest {
protected:
    fs::path data = paths::app_support_dir().value();
    fs::path take;
    void SetUp() override {
        take = install_take();
        // An empty path means that no recording could be made here. Skipping in SetUp also keeps
        // the test body from running, so the bodies can rely on a take being there.
        if (take.empty()) GTEST_SKIP() << recorded_take().error().message;
    }
    std::string error_of(const auto& r) { return r ? std::string("(ok)") : r.error().message; }
};

TEST_F(ZoomFiles, ListsTheRecordedTakeAndReadsItsFilesByteForByte) {
    auto list = zoom_list_recordings();
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    const ZoomRecording& r = list->front();
    EXPECT_EQ(r.id, kTakeId);
    EXPECT_EQ(r.path, take.string());
    EXPECT_TRUE(r.has_video_init);
    EXPECT_TRUE(r.has_manifest);
    ASSERT_GE(r.video_segment_count, 1u);
    // The count covers media segments only, while the list also holds the init file, hence one
    // more entry.
    ASSERT_EQ(r.video_segments.size(), r.video_segment_count + 1);
    for (const auto& segment : r.video_segments) {
        const std::string want = read_file(segment.path);
        ASSERT_FALSE(want.empty()) << segment.path;
        EXPECT_EQ(segment.size, want.size());
        EXPECT_EQ(zoom_file_size(segment.path).value(), want.size());
        // Odd-sized reads, so every boundary lands somewhere new; the last one runs past the end.
        std::string got;
        // A read reaching past the end returns what is there. For a 20000-byte file the reads
        // start at 0, 7919 and 15838, and the last one gives 4162 bytes.
        for (std::uint64_t at = 0; at < want.size(); at += 7919) {
            auto part = zoom_read_range(segment.path, at, 7919);
            ASSERT_TRUE(part) << part.error().message;
            got.append(part->begin(), part->end());
        }
        EXPECT_EQ(got, want) << segment.relative_path;
        auto whole = zoom_read_range(segment.path, 0, kReadRangeCap);
        ASSERT_TRUE(whole);
        EXPECT_EQ(std::string(whole->begin(), whole->end()), want);
        // Starting beyond the end is an empty read, not an error.
        EXPECT_TRUE(zoom_read_range(segment.path, want.size() + 10, 5).value().empty());
        // Asks for 100 bytes where 3 are left and must get exactly those 3.
        auto tail = zoom_read_range(segment.path, want.size() - 3, 100).value();
        EXPECT_EQ(std::string(tail.begin(), tail.end()), want.substr(want.size() - 3));
    }
    // The manifest is inside the root too, and an absent file of an existing take has no size.
    EXPECT_EQ(zoom_file_size((take / "manifest.json").string()).value(), fs::file_size(take / "manifest.json"));
    // The call succeeds and holds no size, so callers can tell an absent file from a refused path.
    EXPECT_EQ(zoom_file_size((take / "nothing.bin").string()).value(), std::nullopt);
}

TEST_F(ZoomFiles, EveryPathOutsideTheRootsIsRefused) {
    write_file(data / "settings.json", "{}");
    // A plain text comparison with the Recordings root would accept this folder too; the check has
    // to respect whole path parts.
    write_file(data / "Recordings2" / "x.m4s", "x");
    fs::create_symlink("/etc/passwd", take / "escape.m4s");
    fs::create_symlink(take / "manifest.json", take / "inside-link.json");
    // The link leads to a take inside the root, yet the linked folder itself must be refused.
    fs::create_symlink(take, data / "Recordings" / "rec_linkedtakeaaaaaa");
    const std::string segment = (take / "segments" / "video" / "init.mp4").string();
    const std::string outside_suffix = " is outside the recording storage roots and is not accessible to the zoom bridge.";
    struct Case {
        std::string path;
        std::string why;
    } cases[] = {
        {(data / "settings.json").string(), "a file of the data folder outside both roots"},
        {(data / "Recordings" / ".." / "settings.json").string(), "a .. part"},
        {(take / "." / "manifest.json").string(), "a . part"},
        {"/etc/passwd", "an absolute path elsewhere"},
        {"Recordings/" + std::string(kTakeId) + "/manifest.json", "a relative path"},
        {(data / "Recordings2" / "x.m4s").string(), "a sibling folder that shares the root's prefix"},
        {(take / "escape.m4s").string(), "a link leading out"},
        {(take / "inside-link.json").string(), "a link, even one leading inside"},
        {(data / "Recordings" / "rec_linkedtakeaaaaaa" / "manifest.json").string(), "a linked take folder"},
    };
    // Three entry points are tried with each path, so that none of them can drift from the shared
    // rule. The message quotes the path as it was given, not its resolved form.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_of(zoom_read_range(c.path, 0, 10)), "Path " + c.path + outside_suffix);
        EXPECT_EQ(error_of(zoom_file_size(c.path)), "Path " + c.path + outside_suffix);
        EXPECT_EQ(error_of(resolve_existing_within_roots(c.path)), "Path " + c.path + outside_suffix);
    }
    // An absent take folder is no root escape, but its files cannot be resolved.
    const std::string absent = (data / "Recordings" / "rec_missingaaaaaaaaa" / "init.mp4").string();
    // Here the parent folder is absent, so there is nothing to resolve. Compare nothing.bin in the
    // listing test, where the folder exists and the answer is an empty size.
    EXPECT_EQ(error_of(zoom_file_size(absent)), "Could not resolve path " + absent + ": No such file or directory");
    EXPECT_EQ(error_of(zoom_read_range(absent, 0, 1)), "Could not resolve path " + absent + ": No such file or directory");
    EXPECT_EQ(error_of(zoom_file_size("/")), "Path / has no parent directory.");
    // The cap: the largest read passes, one byte more fails, but only once the path resolved.
    EXPECT_TRUE(zoom_read_range(segment, 0, kReadRangeCap));
    // 67108864 plus 1: the cap applies to the requested length, however small the file is.
    EXPECT_EQ(error_of(zoom_read_range(segment, 0, kReadRangeCap + 1)),
              "Read range 67108865 exceeds the 67108864-byte zoom bridge cap.");
    // Both faults at once: the path error wins, which fixes the order of the two checks.
    EXPECT_EQ(error_of(zoom_read_range(absent, 0, kReadRangeCap + 1)),
              "Could not resolve path " + absent + ": No such file or directory");
}

TEST_F(ZoomFiles, EditDocumentRoundTripsThroughATemporarySibling) {
    // The non-ASCII note shows that the text is stored and returned byte for byte, not re-encoded.
    const std::string doc = R"({"version":1,"zoomBlocks":[{"startMs":0,"endMs":900}],"note":"üñï"})";
    ASSERT_TRUE(zoom_save_edit_document(kTakeId, doc));
    EXPECT_EQ(zoom_load_edit_document(kTakeId).value(), doc);
    EXPECT_EQ(read_file(take / "edit.json"), doc);
    // A second save replaces it; no temporary file of either save stays.
    ASSERT_TRUE(zoom_save_edit_document(kTakeId, std::string(kEditDocumentCap, 'x')));
    EXPECT_EQ(fs::file_size(take / "edit.json"), kEditDocumentCap);
    for (const auto& e : fs::directory_iterator(take)) EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
    // A link named edit.json is replaced itself, its target left alone.
    write_file(data / "target.json", "untouched");
    fs::remove(take / "edit.json");
    fs::create_symlink(data / "target.json", take / "edit.json");
    ASSERT_TRUE(zoom_save_edit_document(kTakeId, "{}"));
    // The save puts a new file in place of the name, so the link goes away and nothing is written
    // through it.
    EXPECT_FALSE(fs::is_symlink(take / "edit.json"));
    EXPECT_EQ(read_file(data / "target.json"), "untouched");
}

TEST_F(ZoomFiles, EditDocumentRefusals) {
    const std::string id = kTakeId;
    // Exists under the root but holds no recording, so saving must refuse it for another reason
    // than an absent take.
    const fs::path other = data / "Recordings" / "rec_plainfolderaaaaa";
    fs::create_directories(other);
    write_file(other / "notes.txt", "not a take");
    // Both steps are functions so that they run inside the loop, after the previous case has been
    // cleared away. Run while the table is built, the arrangements would collide on the one
    // edit.json.
    struct Case {
        std::string why;
        std::function<void()> arrange;
        std::function<std::string()> act;
        std::string expected;
    } cases[] = {
        {"a document one byte over the cap, before the id is looked at", [] {},
         [&] { return error_of(zoom_save_edit_document("", std::string(kEditDocumentCap + 1, 'x'))); },
         "Edit document is 1048577 bytes, over the 1048576-byte cap."},
        {"a take without a document loads as null", [] {},
         [&] { return zoom_load_edit_document(id).value() ? "(text)" : "(null)"; }, "(null)"},
        {"an absent take loads as null", [] {},
         [&] { return zoom_load_edit_document("rec_missingaaaaaaaaa").value() ? "(text)" : "(null)"; }, "(null)"},
        {"an absent take cannot be saved", [] {},
         [&] { return error_of(zoom_save_edit_document("rec_missingaaaaaaaaa", "{}")); },
         "Recording rec_missingaaaaaaaaa has no local editing data on this device, so its edits cannot be saved."},
        {"a folder that is no take", [] {},
         [&] { return error_of(zoom_save_edit_document("rec_plainfolderaaaaa", "{}")); },
         fs::canonical(other).string() + " is not a recording take, so no edit document was written."},
        {"a dot-segment id", [] {}, [&] { return error_of(zoom_load_edit_document("..")); },
         "Recording ID cannot be a dot segment."},
        {"a link named edit.json", [&] { fs::create_symlink(take / "manifest.json", take / "edit.json"); },
         [&] { return error_of(zoom_load_edit_document(id)); }, "Edit document for " + id + " is a symlink and is refused."},
        {"a folder named edit.json, loaded", [&] { fs::create_directories(take / "edit.json"); },
         [&] { return error_of(zoom_load_edit_document(id)); },
         "Edit document for " + id + " exists but is not a regular file."},
        {"a folder named edit.json, saved", [&] { fs::create_directories(take / "edit.json"); },
         [&] { return error_of(zoom_save_edit_document(id, "{}")); },
         "Could not replace the edit document for " + id + ": Is a directory"},
        {"a document that is not UTF-8", [&] { write_file(take / "edit.json", "{\"a\":\"\xff\"}"); },
         [&] { return error_of(zoom_load_edit_document(id)); },
         "Could not read the edit document for " + id + ": stream did not contain valid UTF-8"},
        {"a document over the cap on disk", [&] { write_file(take / "edit.json", std::string(kEditDocumentCap + 1, ' ')); },
         [&] { return error_of(zoom_load_edit_document(id)); },
         "Edit document for " + id + " is 1048577 bytes, over the 1048576-byte cap."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Clears a file, a folder or a link alike. It removes a link itself and not its target, so
        // the manifest that one case links to survives for the cases after it.
        fs::remove_all(take / "edit.json");
        c.arrange();
        EXPECT_EQ(c.act(), c.expected);
        // Checked after each case, above all for the save onto a folder, which fails at the final
        // replacement and must still clean up its temporary file.
        for (const auto& e : fs::directory_iterator(take)) EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
    }
}

}  // namespace
}  // namespace quillo::desktop::zoom
