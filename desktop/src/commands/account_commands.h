// The account commands: the access-key check, desktop credentials and the updater's proxy.
#pragma once

#include "commands/command_table.h"

namespace quillo::desktop::command_table {

Status register_account_commands(Table& table);

}  // namespace quillo::desktop::command_table
