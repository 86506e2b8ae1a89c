// Export sinks, save destinations, the move of a render into place (on the same and on another
// file system) and the reveal of saved files.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillo/common/paths.h"
#include "zoom/tests/zoom_take_fixture.h"
#include "zoom/zoom_exports.h"
#include "zoom/zoom_paths.h"

namespace quillo::desktop::zoom {
namespace {

using namespace testing;

// Only a view: the characters must outlive the span. Literals do, and a temporary string lasts
// until the end of the call it is passed to.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Follows a render from sink to saved file. A sink is opened under a name, filled by chunks and
// finished, which yields a path in the exports folder; a remembered destination gives a token, and
// saving with token and path moves the render there. Only then can the file be revealed. The sinks
// and destinations are members, so handle numbers, tokens and the list of saved files start fresh
// in each test.
class ZoomExports : public test::TempHomeTest {
protected:
    fs::path data = paths::app_support_dir().value();
    // Built from data, so it must stay declared after it: members are initialized in declaration
    // order.
    fs::path exports = data / "Exports";
    ZoomExportSinks sinks;
    ZoomSaveDestinations saves;
    std::vector<fs::path> revealed;
    void SetUp() override {
        // Stands in for the desktop's file manager: it records the path and reports success, so
        // tests can see exactly what would have been shown.
        saves.reveal = [this](const fs::path& p) -> Status {
            revealed.push_back(p);
            return {};
        };
    }
    // Takes any result type, since the calls under test return different values but share the
    // error message.
    std::string error_of(const auto& r) { return r ? std::string("(ok)") : r.error().message; }
    // A finished render of the given name holding text.
    std::string render(const std::string& name, std::string_view text) {
        // Goes through a real sink, because saving accepts only files in the exports folder.
        // Finishing it also frees its slot, so repeated renders do not run into the limit on open
        // sinks.
        auto h = zoom_export_open(sinks, "zoom-editor", name).value();
        EXPECT_TRUE(zoom_export_append(sinks, h, 0, bytes_of(text)));
        return zoom_export_finish(sinks, h).value().path;
    }
};

TEST_F(ZoomExports, SinksWriteChunksInAnyOrderAndFinish) {
    // The folders in the name are dropped: the file lands directly in the exports folder as
    // clip.mp4.
    auto h = zoom_export_open(sinks, "zoom-editor", "a/b/clip.mp4");
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(*h, "zoom-export-0");
    // The chunks cover 100 to 103, 4 to 7 and 0 to 3. The file is therefore 104 bytes long, and
    // the unwritten bytes 8 to 99 read back as 92 zeros.
    ASSERT_TRUE(zoom_export_append(sinks, *h, 100, bytes_of("tail")));
    ASSERT_TRUE(zoom_export_append(sinks, *h, 4, bytes_of("BODY")));
    ASSERT_TRUE(zoom_export_append(sinks, *h, 0, bytes_of("head")));
    auto done = zoom_export_finish(sinks, *h);
    ASSERT_TRUE(done) << done.error().message;
    // The returned path is resolved, so the expected folder has to be made canonical before the
    // comparison.
    EXPECT_EQ(done->path, (fs::canonical(exports) / "clip.mp4").string());
    EXPECT_EQ(done->size, 104u);
    EXPECT_EQ(read_file(done->path), "headBODY" + std::string(92, '\0') + "tail");
    // Finishing forgets the handle, so a second finish is an error and not a repeat of the first
    // answer.
    EXPECT_EQ(error_of(zoom_export_finish(sinks, *h)), "Unknown zoom export handle: zoom-export-0");
    // An abort leaves nothing behind, as does the close of the window that opened the sink.
    auto aborted = zoom_export_open(sinks, "zoom-editor", "gone.gif").value();
    ASSERT_TRUE(zoom_export_abort(sinks, aborted));
    EXPECT_FALSE(fs::exists(exports / "gone.gif"));
    // One sink for each of two windows. Closing the first window must drop its sink and file while
    // the other sink still takes writes.
    auto mine = zoom_export_open(sinks, "zoom-editor", "mine.mp4").value();
    auto theirs = zoom_export_open(sinks, "main", "theirs.jpg").value();
    abort_window_exports(sinks, "zoom-editor");
    EXPECT_FALSE(fs::exists(exports / "mine.mp4"));
    EXPECT_EQ(error_of(zoom_export_append(sinks, mine, 0, bytes_of("x"))), "Unknown zoom export handle: " + mine);
    EXPECT_TRUE(zoom_export_append(sinks, theirs, 0, bytes_of("x")));
}

TEST_F(ZoomExports, SinkRefusals) {
    fs::create_directories(exports / "folder.mp4");
    write_file(data / "elsewhere.mp4", "keep");
    fs::create_symlink(data / "elsewhere.mp4", exports / "link.mp4");
    // The extension check is case-sensitive and wants a name before the dot, so both clip.MP4 and
    // .mp4 are refused. The last two rows have good names and fail on what already stands at the
    // path.
    struct Case {
        std::string filename;
        std::string expected;
    } opens[] = {
        {"clip.MP4", "Export filename clip.MP4 must end in .mp4, .gif or .jpg."},
        {"clip.mov", "Export filename clip.mov must end in .mp4, .gif or .jpg."},
        {"clip", "Export filename clip must end in .mp4, .gif or .jpg."},
        {".mp4", "Export filename .mp4 must end in .mp4, .gif or .jpg."},
        {"folder.mp4", "Export path folder.mp4 exists and is not a regular file."},
        {"link.mp4", "Export path link.mp4 already exists as a symlink and is refused."},
    };
    for (const auto& c : opens) EXPECT_EQ(error_of(zoom_export_open(sinks, "zoom-editor", c.filename)), c.expected);
    // Opening through the link would have truncated the file it leads to; its text shows that the
    // refusal came first.
    EXPECT_EQ(read_file(data / "elsewhere.mp4"), "keep");

    // Four open sinks in any windows; a fifth is refused and leaves no file.
    std::vector<std::string> handles;
    // The current size numbers the files s0.mp4 to s3.mp4, spread over three windows to show that
    // the limit is shared and not counted per window.
    for (const char* window : {"zoom-editor", "zoom-editor", "main", "recorder"})
        handles.push_back(zoom_export_open(sinks, window, fmt::format("s{}.mp4", handles.size())).value());
    EXPECT_EQ(error_of(zoom_export_open(sinks, "zoom-editor", "fifth.mp4")), "Too many open zoom export handles (max 4).");
    EXPECT_FALSE(fs::exists(exports / "fifth.mp4"));
    ASSERT_TRUE(zoom_export_finish(sinks, handles[0]));
    // Finishing one sink frees a slot. The number goes on from 3 to 4: handles are not reused, and
    // the refused opens above did not use up a number.
    EXPECT_EQ(zoom_export_open(sinks, "zoom-editor", "fifth.mp4").value(), "zoom-export-4");

    const std::string h = handles[1];
    // One buffer of exactly the chunk cap and one a single byte longer, to test both sides of the
    // limit.
    const std::vector<std::uint8_t> cap(kExportChunkCap), over(kExportChunkCap + 1);
    // The file cap applies to the end of the write: cap - 4 plus 4 bytes ends exactly on it, cap -
    // 3 ends one past it. In the last row UINT64_MAX - 1 plus 4 would wrap round to 2 and look
    // small, so overflow needs its own check before the cap comparison.
    struct Append {
        std::uint64_t position;
        std::span<const std::uint8_t> bytes;
        std::string expected;
    } appends[] = {
        {0, cap, "(ok)"},
        {0, over, "Export chunk 16777217 exceeds the 16777216-byte cap."},
        {kExportFileCap - 4, bytes_of("abcd"), "(ok)"},
        {kExportFileCap - 3, bytes_of("abcd"), "Export write to offset 8589934593 exceeds the 8589934592-byte per-file cap."},
        {UINT64_MAX - 1, bytes_of("abcd"), "Export write position overflows."},
    };
    for (const auto& a : appends) EXPECT_EQ(error_of(zoom_export_append(sinks, h, a.position, a.bytes)), a.expected);
    EXPECT_EQ(error_of(zoom_export_append(sinks, "zoom-export-99", 0, bytes_of("x"))),
              "Unknown zoom export handle: zoom-export-99");
    ASSERT_TRUE(zoom_export_abort(sinks, h));

    // An exports root that is a link makes every open fail.
    for (const auto& other : handles) (void)zoom_export_abort(sinks, other);
    fs::remove_all(exports);
    fs::create_directories(data / "real-exports");
    fs::create_symlink(data / "real-exports", exports);
    // The link is refused even though it leads to a real folder inside the data folder.
    EXPECT_EQ(error_of(zoom_export_open(sinks, "zoom-editor", "x.mp4")),
              "Zoom exports dir is a symlink and is refused; remove it and retry.");
}

TEST_F(ZoomExports, SaveDestinationsAndTheirRefusals) {
    const fs::path downloads = temp_home_.home() / "Downloads";
    fs::create_directories(downloads / "a-folder.mp4");
    write_file(downloads / "existing.mp4", "old");
    fs::create_symlink(downloads / "existing.mp4", downloads / "a-link.mp4");
    // Remembers a destination and returns its token. value() needs this to succeed even for a
    // folder or a link: those are refused by the save, not when the place is chosen.
    auto token = [&](const fs::path& p, ZoomSaveFormat f = ZoomSaveFormat::mp4) {
        return remember_save_destination(saves, p, f).value();
    };
    struct Case {
        std::string why;
        fs::path destination;
        ZoomSaveFormat format;
        std::string render_name;
        std::string expected;  // "(ok)" or the error
    } cases[] = {
        {"a new file", downloads / "new.mp4", ZoomSaveFormat::mp4, "r1.mp4", "(ok)"},
        {"an existing file is replaced", downloads / "existing.mp4", ZoomSaveFormat::mp4, "r2.mp4", "(ok)"},
        {"a folder", downloads / "a-folder.mp4", ZoomSaveFormat::mp4, "r3.mp4",
         (downloads / "a-folder.mp4").string() + " exists and is not a file."},
        {"a link", downloads / "a-link.mp4", ZoomSaveFormat::mp4, "r4.mp4",
         (downloads / "a-link.mp4").string() + " is a symlink and was not replaced."},
        {"a GIF render for an MP4 destination", downloads / "x.mp4", ZoomSaveFormat::mp4, "r5.gif",
         "The rendered export is not a .mp4 file."},
        {"no file name", "/", ZoomSaveFormat::gif, "r6.gif", "The chosen save location is not a file path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The text names the case, so the file found at the destination proves which render
        // arrived there.
        const std::string rendered = render(c.render_name, "render of " + c.why);
        const std::string t = token(c.destination, c.format);
        EXPECT_EQ(error_of(zoom_save_export(saves, t, rendered)), c.expected);
        if (c.expected == "(ok)") {
            EXPECT_EQ(read_file(c.destination), "render of " + c.why);
            EXPECT_FALSE(fs::exists(rendered));
        }
        // The token is spent either way.
        EXPECT_EQ(error_of(zoom_save_export(saves, t, rendered)), "The save destination expired. Choose it again.");
    }
    // a-link.mp4 points at this file. Its content is still that of the second case, so the refused
    // save did not write through the link.
    EXPECT_EQ(read_file(downloads / "existing.mp4"), "render of an existing file is replaced");

    // The fifth destination evicts the oldest token.
    std::vector<std::string> tokens;
    // The tokens from the cases above are spent, so these five are the only ones held. With room
    // for four, storing t4 pushes out t0.
    for (int i = 0; i < 5; ++i) tokens.push_back(token(downloads / fmt::format("t{}.mp4", i)));
    EXPECT_EQ(error_of(zoom_save_export(saves, tokens[0], render("e0.mp4", "x"))),
              "The save destination expired. Choose it again.");
    EXPECT_TRUE(zoom_save_export(saves, tokens[4], render("e4.mp4", "x")));

    // A render outside the exports folder is never moved.
    write_file(data / "loose.mp4", "x");
    // The token is fresh, so the refusal rests on the render's path alone. The source file must
    // survive it.
    EXPECT_EQ(error_of(zoom_save_export(saves, token(downloads / "l.mp4"), (data / "loose.mp4").string())),
              "The rendered export is outside the exports folder and was refused.");
    EXPECT_TRUE(fs::exists(data / "loose.mp4"));

    // Only saved paths are revealed, and only the newest 32 of them.
    ASSERT_TRUE(zoom_reveal_saved_export(saves, (downloads / "new.mp4").string()));
    // The path reaches the reveal callback as it was saved, and no other reveal has happened so
    // far.
    EXPECT_EQ(revealed, std::vector<fs::path>{downloads / "new.mp4"});
    EXPECT_EQ(error_of(zoom_reveal_saved_export(saves, (downloads / "never.mp4").string())),
              "Only files saved from the editor can be shown in their folder.");
    // After these saves the newest 32 paths are many0 to many31, which pushes out new.mp4. It
    // could be revealed a moment ago and is refused now, though the file still exists.
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(zoom_save_export(saves, token(downloads / fmt::format("many{}.mp4", i)),
                                     render(fmt::format("m{}.mp4", i), "x")));
    }
    EXPECT_EQ(error_of(zoom_reveal_saved_export(saves, (downloads / "new.mp4").string())),
              "Only files saved from the editor can be shown in their folder.");
}

// A folder on another file system than the data folder: /dev/shm when it is one, else a tmpfs
// mounted for the test (as root); none otherwise.
struct OtherVolume {
    // Empty when no second file system could be had; the test then skips and the destructor has
    // nothing to undo.
    fs::path dir;
    bool mounted = false;
    explicit OtherVolume(const fs::path& data) {
        struct stat a {}, b {};
        // The folder must exist before stat can tell which device it is on.
        fs::create_directories(data);
        if (::stat(data.c_str(), &a) != 0) return;
        const fs::path shm = "/dev/shm";
        // Different device numbers mean different file systems, where a plain rename fails and the
        // data has to be copied. /dev/shm is of no use when the data folder lies on the same
        // device or it cannot be written.
        if (::stat(shm.c_str(), &b) == 0 && a.st_dev != b.st_dev && ::access(shm.c_str(), W_OK) == 0) {
            // The process id keeps test runs at the same time out of each other's folder.
            dir = shm / fmt::format("quillo-zoom-save-{}", ::getpid());
            fs::create_directories(dir);
            return;
        }
        const fs::path mnt = data.parent_path() / "other-volume";
        fs::create_directories(mnt);
        // Mounting needs root. 16 MiB leaves ample room for the 3 MiB payload, even with a
        // temporary copy beside the saved file.
        if (::geteuid() == 0 && ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") == 0) {
            dir = mnt;
            mounted = true;
        }
    }
    // A mounted tmpfs is unmounted, which discards its content; a folder in /dev/shm has to be
    // deleted. As a local of the test this object dies before the fixture does, so the mount is
    // gone before the temporary home is cleared.
    ~OtherVolume() {
        if (dir.empty()) return;
        if (mounted) ::umount(dir.c_str());
        else fs::remove_all(dir);
    }
};

TEST_F(ZoomExports, SavesToAnotherFileSystemAndRevealsTheFile) {
    OtherVolume volume(data);
    if (volume.dir.empty()) GTEST_SKIP() << "no second file system to save to";
    std::string payload(3 << 20, '\0');
    // The pattern repeats every 251 bytes, a prime. Blocks of a power of two do not line up with
    // it: 65536 bytes shift it by 25 places, so a lost, repeated or swapped block shows up in the
    // comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
    const std::string rendered = render("cross.mp4", payload);
    const fs::path destination = volume.dir / "saved.mp4";
    auto saved = zoom_save_export(saves, remember_save_destination(saves, destination, ZoomSaveFormat::mp4).value(), rendered);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(*saved, destination.string());
    EXPECT_EQ(read_file(destination), payload);
    // A rename would remove the source by itself; across file systems the move has to delete the
    // render after copying it.
    EXPECT_FALSE(fs::exists(rendered));
    // No file ending in .partial may remain beside the saved one.
    for (const auto& e : fs::directory_iterator(volume.dir)) EXPECT_FALSE(e.path().string().ends_with(".partial"));
    ASSERT_TRUE(zoom_reveal_saved_export(saves, destination.string()));
    EXPECT_EQ(revealed, std::vector<fs::path>{destination});
}

}  // namespace
}  // namespace quillo::desktop::zoom
