// The screen platform on an X server ($DISPLAY): RandR monitors, EWMH windows, XShm grabs,
// XComposite/XRender composition without the left-out windows, XDamage frame streams, and the
// XInput2 pointer-event tap.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/ScreenPlatform.h"

namespace quillo::capture::x11 {

class X11Session;

class X11ScreenPlatform final : public ScreenPlatform {
public:
    // displayName empty: $DISPLAY. The connection opens on first use.
    explicit X11ScreenPlatform(std::string displayName = {});
    ~X11ScreenPlatform() override;

    bool preflight() override;
    Result<ShareableContent> fetchContent(const ContentFetchFlags& flags) override;
    std::optional<std::pair<double, double>> pointerLocation() override;
    std::optional<std::int32_t> frontmostProcessID() override;
    std::optional<std::pair<double, double>> displayPixelSize(std::uint32_t displayID) override;
    std::optional<std::vector<ShareableDisplay>> activeDisplays() override;
    std::set<std::int32_t> runningProcessIDs(const std::string& desktopProgramName) override;
    void warmUp(const GrabRequest& request) override;
    Result<Image> grab(const GrabRequest& request) override;
    Status grabView(const GrabRequest& request, const GrabbedPixelsUse& use) override;
    Result<std::unique_ptr<FrameStream>> openStream(const FrameStreamConfiguration& configuration) override;
    std::optional<Rect> windowFrame(std::uint32_t windowID) override;
    // XInput2 raw pointer events on a connection of its own.
    Result<std::unique_ptr<PointerEventTap>> openPointerEventTap(bool scrollKeys = false) override;

    // The area of a grab in global points; fails for a window that is gone.
    Result<Rect> grabArea(const GrabRequest& request);

private:
    Result<X11Session*> session();

    std::string displayName_;
    std::mutex mutex_;
    std::unique_ptr<X11Session> session_;
};

}  // namespace quillo::capture::x11
