// The capture picker's commands: its session, shows and hides, the window under the pointer, the
// finish of a recording selection and the stored recording target.
#pragma once

#include "commands/command_table.h"

namespace quillo::desktop::command_table {

Status register_capture_picker_commands(Table& table);

}  // namespace quillo::desktop::command_table
