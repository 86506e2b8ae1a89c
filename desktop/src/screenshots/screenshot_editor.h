// The screenshot editor's native side: its window (one per screenshot id, opened only on a file
// the program trusts) and the edited export, which puts the page's PNG on the clipboard or keeps
// it as a new artifact beside the saved screenshots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/result.h"
#include "screenshots/screenshot_artifacts.h"
#include "screenshots/screenshot_settings.h"
#include "shell/application.h"

namespace quillo::desktop::screenshot {

inline constexpr std::size_t kMaxEditBase64Chars = 94'371'840;
inline constexpr std::uint32_t kMaxEditSide = 32'768;
inline constexpr std::uint64_t kMaxEditPixels = 100'000'000;

inline constexpr std::string_view kEditorTitle = "Quillo Screenshot Editor";
inline constexpr std::string_view kPrepareBeforeEditing = "Prepare the screenshot file before editing it.";
inline constexpr std::string_view kFinishBeforeEditing = "Finish or cancel the screenshot before opening the editor.";

inline constexpr std::string_view kEditTooLarge = "The edited image is too large to export.";
inline constexpr std::string_view kEditNotPng = "The edited image must be a PNG.";
inline constexpr std::string_view kEditDimensions = "The edited image dimensions are too large.";

// "screenshot-editor-" and the id.
std::string editor_window_label(std::string_view id);
// "index.html?window=screenshot-editor&file=..." with the path form-encoded (bad UTF-8 replaced).
std::string editor_window_url(const std::filesystem::path& file);

// Opens or brings back the editor of the screenshot id on the file, which must be the local
// library's own file of that id or a PNG inside the drag cache.
Status open_screenshot_editor_process(shell::Application& app, std::string_view file_path, std::string_view screenshot_id);

// The page's PNG after every check, before anything is written.
struct EditedPng {
    std::string bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Length first, then canonical Base64, the signature, the header's size and one full decode.
Result<EditedPng> check_edited_png(std::string_view png_base64);
// Whether the whole PNG decodes; the error is the decoder's. Only one row is held at a time.
Status validate_png(std::string_view bytes);

// Copies the edited PNG to the clipboard (none), or saves it as "<name> edited.png" in the
// offline folder as a new artifact that the pages receive (the saved path).
Result<std::optional<std::string>> export_screenshot_edit_process(shell::Application& app,
                                                                  screenshot_artifacts::ScreenshotArtifactStore& store,
                                                                  screenshot_settings::ScreenshotSettingsStore& settings,
                                                                  std::string_view png_base64, bool save_copy);

// The command bodies, on the blocking pool.
Status open_screenshot_editor(shell::Application& app, std::string file_path, std::string screenshot_id);
Result<std::optional<std::string>> export_screenshot_edit(shell::Application& app, std::string png_base64, bool save_copy);

}  // namespace quillo::desktop::screenshot
