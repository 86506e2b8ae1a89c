// Every pointer event of the X session, listen-only: XInput2 raw events of the master pointer
// on the root window (they arrive whatever window the pointer is over and whoever grabs it),
// with the pointer's root position read as each one is handled, and moves without a raw event
// (a warped pointer) found by reading the position every 20 ms. Asked for, presses of the keys
// that scroll (arrows, Page Up/Down, Space, Home/End) too; every other key is dropped unread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ScreenPlatform.h"

struct _XDisplay;

namespace quillo::capture::x11 {

class X11PointerEventTap final : public PointerEventTap {
public:
    // Fails with "XInput2 is not available on this display." when the server lacks it.
    static Result<std::unique_ptr<PointerEventTap>> open(const std::string& displayName, bool scrollKeys = false);
    ~X11PointerEventTap() override;

    void dispatch(int timeoutMs, const std::function<void(const PointerEvent&)>& handler) override;

private:
    X11PointerEventTap() = default;
    void readEvents(std::vector<PointerEvent>& batch);
    std::optional<std::pair<double, double>> queryPointer();

    _XDisplay* display_ = nullptr;
    unsigned long root_ = 0;
    int opcode_ = 0;
    std::atomic<bool> lost_{false};
    std::optional<std::pair<double, double>> lastPosition_;
    int shiftsDown_ = 0;  // Shift+Space pages up
};

}  // namespace quillo::capture::x11
