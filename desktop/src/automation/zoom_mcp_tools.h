// The automation server's eleven tools: names, descriptions, input schemas, the argument records
// a call is decoded into, and what each tool sends to the zoom editor page.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::zoom_mcp {

struct ToolEntry {
    std::string name;
    std::string description;
    nlohmann::ordered_json input_schema;
};

// In registration order; the protocol lists them sorted by name.
const std::vector<ToolEntry>& tool_catalogue();
const ToolEntry* find_tool(std::string_view name);

extern const std::string_view kInstructions;

// What a page tool sends, decoded from the call's arguments.
struct PageRequest {
    std::optional<std::string> recording_id;
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    std::chrono::seconds limit{15};
    bool image = false;  // the answer is a preview frame
};

// Decodes a call's arguments for a page tool (every tool but list_recordings). The error text is
// the JSON reader's (the caller prefixes "failed to deserialize parameters: ").
Result<PageRequest> decode_page_request(std::string_view tool, const json::Value& arguments);

}  // namespace quillo::desktop::zoom_mcp
