// A window of another program showing lines of text (black on white, as render_text_lines draws
// them), override-redirect so no window manager moves it; its background pixmap repaints it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quillo::test {

struct TextWindowGeometry {
    int x = 100, y = 120, width = 600, height = 160;
};

class TextWindow {
public:
    TextWindow(const std::string& display, const std::vector<std::string>& lines, TextWindowGeometry geometry = {},
               int pixel_size = 30);
    ~TextWindow();
    TextWindow(const TextWindow&) = delete;
    TextWindow& operator=(const TextWindow&) = delete;

    // 0 when the window could not be made.
    unsigned long id() const;
    const TextWindowGeometry& geometry() const { return geometry_; }
    void lower();
    void raise();

private:
    struct Connection;
    std::unique_ptr<Connection> x_;
    TextWindowGeometry geometry_;
};

}  // namespace quillo::test
