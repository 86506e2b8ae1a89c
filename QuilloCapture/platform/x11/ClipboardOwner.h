// The owner of the X11 CLIPBOARD selection for one PNG image. X11 keeps no clipboard contents
// itself, so a detached process holds the bytes in memory and serves them (targets "image/png"
// and "TARGETS", large images in INCR steps) until another client takes the selection or the
// display goes away. The one-shot command that started it can exit at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "quillo/common/fd.h"
#include "quillo/common/result.h"

namespace quillo::capture::x11 {

struct ClipboardOwnerOptions {
    // How long the command waits for the owner to hold the selection.
    std::chrono::milliseconds readyLimit{5'000};
    // Largest property written in one step; 0 picks one from the server's request limit.
    std::size_t chunkBytes = 0;
    // An INCR transfer whose requestor stops reading is dropped after this long.
    std::chrono::milliseconds transferIdleLimit{30'000};
    // The largest image a prepared owner accepts.
    std::size_t maxImageBytes = std::size_t(1) << 30;
};

// An owner started before its image exists: it connects to the display while the image is made,
// so the copy itself only hands the bytes over and takes the selection. Dropped without an offer,
// the owner ends.
class PendingClipboardOwner {
public:
    static Result<PendingClipboardOwner> start(const ClipboardOwnerOptions& options = {});
    // Gives the owner its image and returns once it owns CLIPBOARD (its process id), or fails
    // with the reason. Once only.
    Result<pid_t> offer(std::string_view png);

private:
    UniqueFd channel_;
    ClipboardOwnerOptions options_;
};

// Starts the detached owner and returns once it owns CLIPBOARD (its process id), or fails with
// the reason when it could not connect or take the selection in time.
Result<pid_t> startClipboardOwner(std::string png, const ClipboardOwnerOptions& options = {});

}  // namespace quillo::capture::x11
