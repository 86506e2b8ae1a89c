// Screen-recording permission on X11: the display can be opened.
#pragma once

#include "entry/CaptureServices.h"

namespace quillo::capture {

class DisplayPreflight final : public ScreenCapturePreflight {
public:
    bool granted() override;
};

}  // namespace quillo::capture
