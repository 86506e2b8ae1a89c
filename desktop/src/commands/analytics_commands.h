// The analytics state and debug log commands.
#pragma once

#include "commands/command_table.h"

namespace quillo::desktop::command_table {

Status register_analytics_commands(Table& table);

}  // namespace quillo::desktop::command_table
