// The capture permission and capture device commands.
#pragma once

#include "commands/command_table.h"

namespace quillo::desktop::command_table {

Status register_device_commands(Table& table);

}  // namespace quillo::desktop::command_table
