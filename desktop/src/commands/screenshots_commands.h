// The page commands of screenshot settings, shortcuts, the auth context and the drag clean-up.
#pragma once

#include "commands/command_table.h"

namespace quillo::desktop::command_table {

Status register_screenshots_commands(Table& table);

}  // namespace quillo::desktop::command_table
