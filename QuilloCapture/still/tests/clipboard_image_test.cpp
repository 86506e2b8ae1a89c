// clipboard-image: the checks on the file (with a recording clipboard), and the detached X11
// owner under a private Xvfb, read back with xclip after the writer has returned.
#include <cairo.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "platform/x11/ClipboardOwner.h"
#include "still/ClipboardImage.h"
#include "still/PngEncoder.h"
#include "support/virtual_display.h"
#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;

// A PNG of the given size; noise makes it large (little compression), flat makes it small.
std::string makePNG(const fs::path& to, int width, int height, bool noise) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // Cairo wants a flush before its pixels are touched directly and a mark_dirty afterwards, or
    // it may go on using state from before the writes.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // The fixed seed gives the same picture for the same arguments on each run. The loop fills all
    // four bytes of a pixel, though RGB24 leaves one of them unused.
    std::mt19937 rng(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 4; ++x) data[y * stride + x] = noise ? static_cast<unsigned char>(rng()) : 90;
    cairo_surface_mark_dirty(s);
    EXPECT_EQ(cairo_surface_write_to_png(s, to.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
    return mediatest::readFile(to);
}

// Refusals are matched by their exact message, and the recording clipboard counts its calls, so a
// refusal that still reached the clipboard would show in puts.
TEST(ClipboardImage, RefusesWhatIsNotAReadablePNGAndLeavesTheClipboardAlone) {
    mediatest::TempDir dir;
    const std::string png = makePNG(dir.path / "good.png", 40, 30, false);
    // The last 20 bytes are the 12-byte IEND chunk and 8 bytes of the chunk before it. The header
    // stays intact, so the damage shows only to a check that reads on to the end.
    mediatest::writeFile(dir.path / "truncated.png", png.substr(0, png.size() - 20));
    mediatest::writeFile(dir.path / "empty.png", "");
    {
        tjhandle tj = tjInitCompress();
        std::vector<unsigned char> rgb(16 * 16 * 3, 128);
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        // A valid JPEG under a .png name, so the content has to decide and not the extension. The
        // pitch is 48 because 16 pixels take 3 bytes each. turbojpeg allocates the output here,
        // which is why tjFree releases it.
        ASSERT_EQ(tjCompress2(tj, rgb.data(), 16, 48, 16, TJPF_RGB, &jpeg, &size, TJSAMP_420, 80, 0), 0);
        mediatest::writeFile(dir.path / "photo.png", std::string(reinterpret_cast<char*>(jpeg), size));
        tjFree(jpeg);
        tjDestroy(tj);
    }
    // A directory exists at this path, but it is expected to be reported just like a missing file.
    fs::create_directory(dir.path / "folder.png");

    int puts = 0;
    std::string put;
    PNGClipboardImageWriter writer([&](std::string bytes) -> Status {
        ++puts;
        put = std::move(bytes);
        return {};
    });
    const std::string d = dir.path.string();
    struct Case {
        std::optional<fs::path> path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "clipboard-image requires --path <png>."},
        {dir.path / "missing.png", "PNG file does not exist at " + d + "/missing.png."},
        {dir.path / "folder.png", "PNG file does not exist at " + d + "/folder.png."},
        {dir.path / "empty.png", "clipboard-image requires a readable PNG image at " + d + "/empty.png."},
        {dir.path / "truncated.png", "clipboard-image requires a readable PNG image at " + d + "/truncated.png."},
        {dir.path / "photo.png", "clipboard-image requires a readable PNG image at " + d + "/photo.png."},
    };
    for (const auto& c : cases) {
        auto r = writer.write({c.path});
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(puts, 0);

    // A path with "." and ".." parts is reported standardised.
    fs::create_directory(dir.path / "sub");
    // The folder sub is created first so that the path also resolves on disk exactly as spelt.
    auto r = writer.write({dir.path / "sub" / "." / ".." / "good.png"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->path, dir.path / "good.png");
    EXPECT_EQ(r->byteSize, static_cast<std::int64_t>(png.size()));
    EXPECT_EQ(put, png);

    // The clipboard's own error text, "no display", is not passed on: the caller gets one fixed
    // message.
    PNGClipboardImageWriter refusing([](std::string) -> Status { return fail("no display"); });
    auto refused = refusing.write({dir.path / "good.png"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Could not write PNG image data to the clipboard.");
}

// Every chunk's checksum made right again, so that damage reaches the image stream itself.
std::string withChunkChecksums(std::string png) {
    // Reads a big-endian length. Each char goes through uint8_t first, because a signed char of
    // 0x80 or more would otherwise spread its sign bit over the higher bytes. The capture is by
    // reference, so it reads png as it stands.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    // Chunks follow the 8-byte signature, each made of 4 length bytes, 4 type bytes, the data and
    // a 4-byte checksum. An empty chunk therefore takes 12 bytes, and the loop ends when fewer
    // than that remain.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = be32(at);
        // The loop condition keeps this subtraction from wrapping. A damaged length that points
        // past the end stops the walk, and the rest of the file keeps its old checksums.
        if (length > png.size() - at - 12) break;
        // The checksum covers the type and the data but not the length, hence the start at + 4 and
        // the size length + 4.
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uInt>(length + 4)));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
    return png;
}

// The quick check must say what libpng's decode says, on whole files and on damaged ones.
TEST(ClipboardImage, QuickCheckAgreesWithLibpngOnIntactAndDamagedFiles) {
    mediatest::TempDir dir;
    Image screen;  // several strips of the screenshot encoder, so several IDAT chunks
    screen.width = 333;
    screen.height = 517;
    screen.pixels.resize(screen.stride() * screen.height);
    // A fixed seed makes the picture and the damage repeatable, so a variant number in a failure
    // message can be found again.
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < screen.pixels.size(); ++i)
        screen.pixels[i] = static_cast<std::uint8_t>((i / 4) % 97 < 40 ? rng() : i % 251);
    auto encoded = encodePNG(screen);
    ASSERT_TRUE(encoded) << encoded.error().message;
    const std::vector<std::string> originals = {makePNG(dir.path / "flat.png", 64, 48, false),
                                                makePNG(dir.path / "noise.png", 61, 40, true), *encoded};
    auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    int refused = 0, variants = 0;
    for (const auto& png : originals) {
        // Both ways must accept the undamaged file; otherwise two checks that refuse everything
        // would agree throughout.
        ASSERT_TRUE(decodesAsPNG(bytes(png), png.size(), true));
        ASSERT_TRUE(decodesAsPNG(bytes(png), png.size(), false));
        std::vector<std::string> damaged;
        // About 150 cuts spread over the file, beginning with the empty string. A 10,000-byte file
        // is cut every 66 bytes. The minimum step of 1 keeps the loop moving for files under 150
        // bytes, where the division gives 0.
        for (std::size_t cut = 0; cut < png.size(); cut += std::max<std::size_t>(1, png.size() / 150))
            damaged.push_back(png.substr(0, cut));
        for (int i = 0; i < 400; ++i) {
            std::string flipped = png;
            // Flips a single bit. The variant with mended checksums is made first, because the
            // move below gives flipped away. If the bit lies in a checksum, mending restores the
            // original file, which both ways should then accept.
            flipped[rng() % flipped.size()] ^= static_cast<char>(1u << (rng() % 8));
            damaged.push_back(withChunkChecksums(flipped));
            damaged.push_back(std::move(flipped));
        }
        damaged.push_back(png + "trailing bytes after the end chunk");
        for (const auto& d : damaged) {
            const bool quick = decodesAsPNG(bytes(d), d.size(), true);
            // Stops at the first disagreement. The number counts on across all the originals and
            // is not reset for each of them.
            ASSERT_EQ(quick, decodesAsPNG(bytes(d), d.size(), false)) << "variant " << variants << " of " << d.size() << " bytes";
            refused += quick ? 0 : 1;
            ++variants;
        }
    }
    EXPECT_GT(refused, variants / 2);  // the damage is mostly fatal: the table tests refusals, not only passes
}

bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. Another error, such as a
    // missing right to signal it, means that it is still there.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // Reparented owners may linger as zombies where nobody reaps them.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter stands two characters after the parenthesis that closes the program name.
    // The search runs from the back because the name may itself contain a parenthesis. If the
    // process vanished in between, the text is empty and the answer is false until the next call.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (processGone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the limit, so that an end during the final sleep still counts.
    return processGone(pid);
}

// Takes CLIPBOARD for a window of this test's own connection.
void takeClipboard(const std::string& display) {
    // A failed ASSERT only leaves this helper; the calling test runs on and fails at its own wait
    // for the owner.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    // Owning a selection takes a window but not a visible one, so this is a 1 by 1 input-only
    // window that is never mapped.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_set_selection_owner(c, w, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    // Setting the owner has no reply. Waiting for the answer to a later request proves that the
    // server has handled it before the connection closes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip
    xcb_disconnect(c);
}

TEST(ClipboardImage, DetachedOwnerServesTheBytesUntilAnotherClientTakesTheSelection) {
    auto display = test::VirtualDisplay::start({.width = 320, .height = 240});
    ASSERT_TRUE(display) << display.error().message;
    mediatest::TempDir dir;
    // Small enough for one property, and large enough to need the INCR steps.
    const std::string small = makePNG(dir.path / "small.png", 64, 48, false);
    const std::string large = makePNG(dir.path / "large.png", 1100, 1000, true);
    ASSERT_GT(large.size(), 1'000'000u);

    // In the second round the new owner has to take the selection over from the one still serving
    // the small image.
    for (const auto* file : {"small.png", "large.png"}) {
        SCOPED_TRACE(file);
        const std::string& expected = std::string(file) == "small.png" ? small : large;
        PNGClipboardImageWriter writer;
        auto r = writer.write({dir.path / file});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->byteSize, static_cast<std::int64_t>(expected.size()));

        auto targets = (*display)->run_client("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"});
        ASSERT_TRUE(targets) << targets.error().message;
        EXPECT_NE(targets->out.find("image/png"), std::string::npos) << targets->out;
        // Two reads show that the owner goes on serving after its first transfer.
        for (int read = 0; read < 2; ++read) {
            auto out = (*display)->run_client("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"});
            ASSERT_TRUE(out) << out.error().message;
            ASSERT_TRUE(out->status.success()) << out->err;
            // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of
            // image data.
            EXPECT_TRUE(out->out == expected) << "got " << out->out.size() << " bytes of " << expected.size();
        }
    }

    // The owner of the last image ends once another client takes the selection.
    auto pid = x11::startClipboardOwner(small);
    ASSERT_TRUE(pid) << pid.error().message;
    EXPECT_FALSE(processGone(*pid));
    takeClipboard((*display)->name());
    EXPECT_TRUE(waitGone(*pid, std::chrono::seconds(5)));
}

// An owner started before its image connects first; the offer hands the bytes over and returns
// once it holds the selection. One dropped without an offer takes nothing.
TEST(ClipboardImage, APreparedOwnerServesTheImageOfferedLater) {
    auto display = test::VirtualDisplay::start({.width = 320, .height = 240});
    ASSERT_TRUE(display) << display.error().message;
    mediatest::TempDir dir;
    const std::string large = makePNG(dir.path / "large.png", 1100, 1000, true);
    const std::string small = makePNG(dir.path / "small.png", 64, 48, false);
    // Any failure of xclip becomes an empty string. That suits the check that nothing is offered
    // yet, and it cannot pass for the image, which is not empty.
    auto read = [&](const char* target) {
        auto out = (*display)->run_client("xclip", {"-selection", "clipboard", "-t", target, "-o"});
        return out && out->status.success() ? out->out : std::string();
    };
    {
        // The inner scope destroys this owner without an offer before the second one starts.
        auto unused = x11::PendingClipboardOwner::start();
        ASSERT_TRUE(unused) << unused.error().message;
    }
    auto pending = x11::PendingClipboardOwner::start();
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_EQ(read("TARGETS").find("image/png"), std::string::npos) << "nothing offered yet";

    auto pid = pending->offer(large);
    ASSERT_TRUE(pid) << pid.error().message;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(read("image/png") == large) << "the offered bytes, as often as asked";
    // An owner takes one image only. The refused second offer must also leave the first image in
    // place, which the read after it checks.
    auto again = pending->offer(small);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "The clipboard owner was already given its image.");
    EXPECT_TRUE(read("image/png") == large);
    takeClipboard((*display)->name());
    EXPECT_TRUE(waitGone(*pid, std::chrono::seconds(5)));
}

TEST(ClipboardImage, OwnerWithoutADisplayFails) {
    mediatest::TempDir dir;
    makePNG(dir.path / "a.png", 8, 8, false);
    const char* old = std::getenv("DISPLAY");
    // Copied, because setenv may invalidate the text that getenv returned. Afterwards old only
    // tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("DISPLAY", ":9876", 1);
    auto r = PNGClipboardImageWriter().write({dir.path / "a.png"});
    if (old) {
        ::setenv("DISPLAY", saved.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
    // Checked only after DISPLAY is restored, since a failing ASSERT leaves the test at once and
    // would pass the wrong value on to later tests.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not write PNG image data to the clipboard.");
}

}  // namespace
}  // namespace quillo::capture
