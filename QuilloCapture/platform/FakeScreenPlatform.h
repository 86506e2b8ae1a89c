// A screen platform made of plain values, for tests of the code above the platform.
#pragma once

#include <mutex>
#include <vector>

#include "platform/ScreenPlatform.h"

namespace quillo::capture {

class FakeScreenPlatform final : public ScreenPlatform {
public:
    bool granted = true;
    std::optional<Error> fetchError;
    ShareableContent content;
    std::optional<std::pair<double, double>> pointer;
    std::optional<std::int32_t> frontmost;
    // Pixels per point of every display (its pixel size is its frame's size times this).
    double pixelScale = 1.0;
    std::optional<std::vector<ShareableDisplay>> active;  // none: the content's displays
    std::set<std::int32_t> desktopPids;
    // What grabs read: the whole global space from (0, 0), one pixel per point.
    Image screen;
    std::vector<GrabRequest> grabs;
    std::vector<ContentFetchFlags> fetches;
    // When set, streams come from here instead of one grab of the screen.
    std::function<Result<std::unique_ptr<FrameStream>>(const FrameStreamConfiguration&)> streams;

    bool preflight() override { return granted; }
    Result<ShareableContent> fetchContent(const ContentFetchFlags& flags) override;
    std::optional<std::pair<double, double>> pointerLocation() override { return pointer; }
    std::optional<std::int32_t> frontmostProcessID() override { return frontmost; }
    std::optional<std::pair<double, double>> displayPixelSize(std::uint32_t displayID) override;
    std::optional<std::vector<ShareableDisplay>> activeDisplays() override;
    std::set<std::int32_t> runningProcessIDs(const std::string&) override { return desktopPids; }
    void warmUp(const GrabRequest&) override {}
    Result<Image> grab(const GrabRequest& request) override;
    Result<std::unique_ptr<FrameStream>> openStream(const FrameStreamConfiguration& configuration) override;
};

}  // namespace quillo::capture
