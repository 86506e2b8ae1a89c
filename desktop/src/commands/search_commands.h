// The local screenshot commands of the main window's search views.
#pragma once

#include "commands/command_table.h"
#include "quillo/common/result.h"

namespace quillo::desktop::command_table {

Status register_search_commands(Table& table);

}  // namespace quillo::desktop::command_table
