// The zoom editor page's two automation commands.
#pragma once

#include "commands/command_table.h"

namespace quillo::desktop::command_table {

Status register_automation_commands(Table& table);

}  // namespace quillo::desktop::command_table
