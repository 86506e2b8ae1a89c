/*
 * Opens the screenshot editor's window on a prepared file and takes back the edited image. Opening
 * requires the library's own capture or a file in the drag cache, refuses while a capture is under
 * way, and reuses a window that already exists for the id. Exporting goes from Base64 to checked
 * PNG bytes to a temporary file, which is then either copied to the clipboard and removed, or
 * saved and registered as a new artifact. The two command functions run this work as tasks with
 * time limits.
 */
#include "screenshots/screenshot_editor.h"

#include <png.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "quillo/common/base64.h"
#include "quillo/common/files.h"
#include "quillo/common/path_within.h"
#include "quillo/common/url.h"
#include "screenshots/screenshot_files.h"
#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_helper.h"
#include "screenshots/screenshot_road.h"
#include "shell/runtime.h"
#include "windows/main_thread.h"
#include "windows/reopen_gates.h"
#include "windows/window_labels.h"

namespace quillo::desktop::screenshot {

namespace {

namespace fs = std::filesystem;
namespace wm = window_management;
using namespace std::chrono_literals;

// The open waits for a window to be made; an export writes up to 90 MiB twice.
constexpr auto kEditorTaskLimit = std::chrono::milliseconds(1min);
constexpr auto kExportTaskLimit = std::chrono::milliseconds(5min);

constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// application/x-www-form-urlencoded, as a URL's search parameters write it.
std::string form_encode(std::string_view text) {
    std::string out;
    // Goes byte by byte, so a UTF-8 character outside ASCII becomes one escape per byte. A path
    // such as "/a b.png" comes out as "%2Fa+b.png".
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Why text is not canonical Base64, for the message.
std::string base64_fault(std::string_view text) {
    auto in_alphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    std::size_t pad = 0;
    while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    // At most two padding signs were counted, so a third is reported here as a symbol: "Q==="
    // gives symbol 61 at offset 1.
    for (std::size_t i = 0; i + pad < text.size(); ++i) {
        if (!in_alphabet(text[i])) return fmt::format("Invalid symbol {}, offset {}.", int(static_cast<unsigned char>(text[i])), i);
    }
    if (text.size() % 4 != 0) return "Invalid input length.";
    if (pad > 0) {
        // The bits after the last byte must be zero.
        const char last = text[text.size() - 1 - pad];
        const int value = last >= 'A' && last <= 'Z'   ? last - 'A'
                          : last >= 'a' && last <= 'z' ? last - 'a' + 26
                          : last >= '0' && last <= '9' ? last - '0' + 52
                          : last == '+'                ? 62
                                                       : 63;
        // With one padding sign the last symbol has 2 unused bits, with two it has 4. "QQ=="
        // passes, since Q is 16 and its low four bits are zero; "QR==" fails, since R is 17.
        if ((value & (pad == 1 ? 0x3 : 0xF)) != 0) return "Invalid last symbol.";
    }
    return "Invalid padding.";
}

struct PngReader {
    std::string_view bytes;
    std::size_t at = 0;
    std::string error;
    std::jmp_buf jump;
};

// libpng must not get control back from an error handler, so this jumps to the setjmp in
// validate_png. The message is stored first, in the reader, which lives outside the frames that
// the jump discards.
void png_failed(png_structp png, png_const_charp message) {
    auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
    r->error = message ? message : "unknown error";
    std::longjmp(r->jump, 1);
}

void png_warned(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t want) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
    if (r->bytes.size() - r->at < want) png_error(png, "unexpected end of file");
    std::memcpy(out, r->bytes.data() + r->at, want);
    r->at += want;
}

std::string ec_text(const std::error_code& ec) { return ec.message(); }

// Takes off repeated endings, so "shot.png.png" gives "shot"; the match is case-sensitive and
// "shot.PNG" stays as it is.
std::string strip_png_endings(std::string name) {
    while (name.ends_with(".png")) name.resize(name.size() - 4);
    return name;
}

}  // namespace

std::string editor_window_label(std::string_view id) { return fmt::format("{}{}", wm::kScreenshotEditorPrefix, id); }

std::string editor_window_url(const fs::path& file) {
    return fmt::format("index.html?window=screenshot-editor&file={}", form_encode(url::utf8_decode_lossy(file.native())));
}

// Decodes the whole image and throws the pixels away; success means that libpng read the rows and
// the closing chunk without an error. Bytes after that chunk are not looked at.
Status validate_png(std::string_view bytes) {
    PngReader reader{bytes};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, png_failed, png_warned);
    if (!png) return fail("could not start the PNG decoder");
    png_infop info = png_create_info_struct(png);
    // The widest row there can be: 32,768 pixels of 16-bit RGBA.
    static thread_local std::vector<unsigned char> row(std::size_t(kMaxEditSide) * 8);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return fail("could not start the PNG decoder");
    }
    // setjmp gives 0 at first and 1 when png_failed jumps back. png and info were set before it
    // and are not changed until they are freed, so they can be released here. Code from here to
    // the end must not create objects with destructors, since the jump would skip them.
    if (setjmp(reader.jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return fail("{}", reader.error);
    }
    png_set_read_fn(png, &reader, png_read_bytes);
    // Must come before png_read_info, which checks the header against these limits.
    png_set_user_limits(png, kMaxEditSide, kMaxEditSide);
    png_read_info(png, info);
    // An interlaced image takes 7 passes over its rows, any other takes one; with fewer the data
    // would not be read to its end.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Guards the fixed buffer, which png_read_row fills without knowing its size.
    if (png_get_rowbytes(png, info) > row.size()) png_error(png, "row too wide");
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row.data(), nullptr);
    }
    // Reads on to the closing chunk, so a file cut off after its last row still fails.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
}

Result<EditedPng> check_edited_png(std::string_view png_base64) {
    if (png_base64.size() > kMaxEditBase64Chars) return fail(std::string(kEditTooLarge));
    auto bytes = base64::decode(png_base64);
    if (!bytes) return fail("Could not decode the edited image: {}", base64_fault(png_base64));
    // The 24 bytes are the signature (8), the first chunk's length and type (4 + 4) and the width
    // and height read below (4 + 4).
    if (bytes->size() < 24 || std::memcmp(bytes->data(), kPngSignature, 8) != 0) return fail(std::string(kEditNotPng));
    auto be32 = [&](std::size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + at);
        return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
    };
    // PNG stores numbers with the high byte first: 00 00 04 00 is 4 x 256 = 1024.
    const std::uint32_t width = be32(16), height = be32(20);
    // The header's size is judged before the full decode. The area has its own limit, because two
    // permitted sides could still make 32,768 x 32,768, over a billion pixels.
    if (width < 1 || height < 1 || width > kMaxEditSide || height > kMaxEditSide ||
        std::uint64_t(width) * height > kMaxEditPixels)
        return fail(std::string(kEditDimensions));
    if (auto valid = validate_png(*bytes); !valid) return fail("The edited PNG is invalid: {}", valid.error().message);
    return EditedPng{std::move(*bytes), width, height};
}

Result<std::optional<std::string>> export_screenshot_edit_process(shell::Application& app,
                                                                  screenshot_artifacts::ScreenshotArtifactStore& store,
                                                                  screenshot_settings::ScreenshotSettingsStore& settings,
                                                                  std::string_view png_base64, bool save_copy) {
    auto png = TRY(check_edited_png(png_base64));
    const std::string id = TRY(create_screenshot_id());
    const fs::path temp = TRY(temp_screenshot_path(id, road_services()->sweep));
    // Turns true once a stored artifact refers to the temporary file; on the other ways out the
    // file is removed below.
    bool keep = false;
    auto result = [&]() -> Result<std::optional<std::string>> {
        if (auto written = files::write_and_sync(temp, png.bytes); !written)
            return fail("Could not write the edited image: {}", written.error().message);
        if (!save_copy) {
            TRY(copy_image_to_clipboard(temp));
            return std::optional<std::string>();
        }
        const auto s = TRY(screenshot_settings::read_screenshot_settings(settings));
        // The template's name loses its ending before the suffix goes on: "shot.png" becomes "shot
        // edited.png".
        const std::string name =
            strip_png_endings(TRY(screenshot_file_name(s.filename_template, ScreenshotCaptureKind::region, id))) +
            " edited.png";
        const std::string saved = TRY(save_screenshot_offline(temp, s.offline_folder, name));
        screenshot_artifacts::NewScreenshotArtifact n;
        // The same id was used to make the temporary path; a later drag requires that file to be
        // called the id plus ".png".
        n.artifact_id = id;
        n.file_name = name;
        n.temp_path = temp;
        n.saved_path = saved;
        n.byte_size = png.bytes.size();
        n.width = png.width;
        n.height = png.height;
        n.capture_kind = ScreenshotCaptureKind::region;
        auto artifact = TRY(store.insert(std::move(n)));
        keep = true;
        emit_artifact(app, artifact);
        return std::optional<std::string>(saved);
    }();
    if (!keep) {
        std::error_code ec;
        fs::remove(temp, ec);
    }
    return result;
}

Status open_screenshot_editor_process(shell::Application& app, std::string_view file_path, std::string_view screenshot_id) {
    const std::string id = TRY(validate_screenshot_lookup_id(screenshot_id));
    std::error_code ec;
    const fs::path file = fs::canonical(fs::path(std::string(file_path)), ec);
    if (ec) return fail("Could not open the screenshot: {}", ec_text(ec));

    bool library_own = false;
    if (auto lookup = road_services()->library_capture_path; lookup) {
        if (auto own = lookup(id)) {
            std::error_code own_ec;
            // weakly_canonical accepts a path that no longer exists, so a stale library entry is
            // simply unequal and the drag cache check decides.
            const fs::path resolved = fs::weakly_canonical(*own, own_ec);
            library_own = !own_ec && resolved == file;
        }
    }
    const fs::path cache = TRY(screenshot_drag_cache_dir());
    std::error_code cache_ec;
    const fs::path cache_real = fs::canonical(cache, cache_ec);
    if (!library_own && (cache_ec || !paths::is_inside(file, cache_real))) return fail(std::string(kPrepareBeforeEditing));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kPrepareBeforeEditing));
    TRY(screenshot_helper::png_dimensions(file));

    // Declared outside the if, so that a lock taken here is held until the return and the capture
    // check and the window step fall under one hold. Without that state both run unlocked.
    wm::SerialLock serial;
    if (auto actions = app.state<wm::ScreenshotActionsWindowState>()) serial = actions->lock_hud_show_serial();
    auto flow = app.state<screenshot_flow::ScreenshotFlowState>();
    if ((flow && flow->region_is_active()) || wm::screenshot_pixel_read_is_active(app))
        return fail(std::string(kFinishBeforeEditing));

    // The label comes from the id alone, so opening the same screenshot again finds its window.
    const std::string label = editor_window_label(id);
    const std::string url = editor_window_url(file);
    // label and url are captured by value, because the step may still run after this call has
    // timed out.
    return wm::on_main_thread(app, "the screenshot editor window", [&app, label, url]() -> Status {
        auto& backend = app.backend();
        if (backend.window_state(label)) {
            wm::forget_swept_image_editor(app, label);
            TRY(backend.show_window(label));
            TRY(backend.focus_window(label));
            return {};
        }
        shell::WindowConfig w;
        w.label = label;
        w.title = std::string(kEditorTitle);
        w.url = url;
        w.width = 1100;
        w.height = 800;
        w.min_width = 700;
        w.min_height = 500;
        w.visible = true;
        w.focus = true;
        w.center = true;
        if (auto made = backend.create_window(w); !made) return fail("Could not open the screenshot editor: {}", made.error().message);
        return {};
    }, shell::kWindowCreateLimit);
}

Status open_screenshot_editor(shell::Application& app, std::string file_path, std::string screenshot_id) {
    auto done = run_screenshot_task<std::monostate>(
        app, "open_screenshot_editor", "Screenshot editor task failed: {}", kEditorTaskLimit,
        [&app, file_path = std::move(file_path), screenshot_id = std::move(screenshot_id)]() -> Result<std::monostate> {
            TRY(open_screenshot_editor_process(app, file_path, screenshot_id));
            return std::monostate{};
        });
    if (!done) return std::unexpected(done.error());
    return {};
}

Result<std::optional<std::string>> export_screenshot_edit(shell::Application& app, std::string png_base64, bool save_copy) {
    auto store = app.state<screenshot_artifacts::ScreenshotArtifactStore>();
    if (!store) return fail(std::string(screenshot_artifacts::kUnavailable));
    auto settings = app.state<screenshot_settings::ScreenshotSettingsStore>();
    if (!settings) return fail(std::string(screenshot_settings::kUnavailable));
    // The text can be many megabytes; copying the task then copies a pointer and not the text.
    auto text = std::make_shared<std::string>(std::move(png_base64));
    return run_screenshot_task<std::optional<std::string>>(
        app, "export_screenshot_edit", "Screenshot export task failed: {}", kExportTaskLimit,
        [&app, store, settings, text, save_copy] {
            return export_screenshot_edit_process(app, *store, *settings, *text, save_copy);
        });
}

}  // namespace quillo::desktop::screenshot
