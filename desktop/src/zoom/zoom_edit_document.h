// A take's edit document, edit.json in its folder: stored and returned as text the page owns,
// bounded in size, never through a link, replaced only by a rename of a complete temporary file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::desktop::zoom {

inline constexpr std::size_t kEditDocumentCap = 1'048'576;
inline constexpr std::string_view kEditDocumentName = "edit.json";

// Null when the take or its document is absent.
Result<std::optional<std::string>> zoom_load_edit_document(std::string_view recording_id);
Status zoom_save_edit_document(std::string_view recording_id, std::string_view document);

}  // namespace quillo::desktop::zoom
