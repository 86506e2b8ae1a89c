// The zoom editor bridge's commands: the editor window and its open requests, take files, edit
// documents, export sinks and saves, and publishing.
#pragma once

#include "commands/command_table.h"

namespace quillo::desktop::command_table {

Status register_zoom_commands(Table& table);

}  // namespace quillo::desktop::command_table
