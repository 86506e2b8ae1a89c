// The window commands of the floating windows: recorder bar, recording overlay, camera preview,
// capture bounds, the screenshot actions panel, the main window and the menu-bar popover.
#pragma once

#include "commands/command_table.h"

namespace quillo::desktop::command_table {

Status register_window_management_commands(Table& table);

}  // namespace quillo::desktop::command_table
