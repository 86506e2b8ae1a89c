// The recording commands: start (and its second name run), status, pause, resume, stop,
// cancel, the desktop context and the shortcut context; the local video upload (upload_video)
// and the cloud recording video save (save_recording_video).
#pragma once

#include "commands/command_table.h"

namespace quillo::desktop::command_table {

Status register_recording_commands(Table& table);

}  // namespace quillo::desktop::command_table
