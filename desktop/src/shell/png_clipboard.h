// The CLIPBOARD selection held by this program for one PNG image: a backend that can own the
// selection itself (the GTK backend) serves image/png from memory for as long as the program runs
// or until another client takes the selection. No process is started for a copy.
#pragma once

#include <memory>
#include <string>

#include "quillo/common/result.h"

namespace quillo::shell {

class PngClipboard {
public:
    virtual ~PngClipboard() = default;
    // On the main thread: takes the selection with these bytes as image/png, replacing what this
    // program or another client offered there. The bytes are released when the selection is lost.
    virtual Status own_clipboard_png(std::shared_ptr<const std::string> png) = 0;
};

}  // namespace quillo::shell
