#include "platform/FakeScreenPlatform.h"

#include <cmath>
#include <cstring>
#include <thread>

namespace quillo::capture {

Result<ShareableContent> FakeScreenPlatform::fetchContent(const ContentFetchFlags& flags) {
    fetches.push_back(flags);
    if (fetchError) return std::unexpected(*fetchError);
    return content;
}

std::optional<std::pair<double, double>> FakeScreenPlatform::displayPixelSize(std::uint32_t displayID) {
    for (const auto& d : content.displays)
        if (d.displayID == displayID) return std::make_pair(d.frame.width * pixelScale, d.frame.height * pixelScale);
    return std::nullopt;
}

std::optional<std::vector<ShareableDisplay>> FakeScreenPlatform::activeDisplays() {
    if (active) return active;
    return content.displays;
}

Result<Image> FakeScreenPlatform::grab(const GrabRequest& request) {
    grabs.push_back(request);
    Rect area = request.filter.display.frame;
    if (request.sourceRect)
        area = Rect{area.x + request.sourceRect->x, area.y + request.sourceRect->y, request.sourceRect->width,
                    request.sourceRect->height};
    const int w = static_cast<int>(std::lround(area.width)), h = static_cast<int>(std::lround(area.height));
    Image out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sx = static_cast<int>(area.x) + x, sy = static_cast<int>(area.y) + y;
            if (sx < 0 || sy < 0 || sx >= screen.width || sy >= screen.height) continue;
            std::memcpy(out.row(y) + x * 4, screen.row(sy) + sx * 4, 4);
        }
    return out;
}

namespace {

class FakeStream final : public FrameStream {
public:
    FakeStream(FakeScreenPlatform& platform, GrabRequest request) : platform_(platform), request_(std::move(request)) {}
    ~FakeStream() override { (void)stop(); }
    Status start(FrameStreamCallbacks callbacks) override {
        auto image = platform_.grab(request_);
        thread_ = std::thread([callbacks = std::move(callbacks), image = std::move(image)] {
            if (!image) {
                callbacks.onStop(image.error());
                return;
            }
            callbacks.onFrame(StreamFrame{FrameStatus::idle, nullptr});
            callbacks.onFrame(StreamFrame{FrameStatus::complete, std::make_shared<const Image>(*image)});
        });
        return {};
    }
    Status stop() override {
        if (thread_.joinable()) thread_.join();
        return {};
    }

private:
    FakeScreenPlatform& platform_;
    GrabRequest request_;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FrameStream>> FakeScreenPlatform::openStream(const FrameStreamConfiguration& configuration) {
    if (streams) return streams(configuration);
    return std::unique_ptr<FrameStream>(new FakeStream(*this, configuration.grab));
}

}  // namespace quillo::capture
