// A synthetic scrolling page for stitcher tests and benchmarks: text lines under a sticky header and
// footer, a fixed sidebar, a floating button and a blinking caret, rendered as BGRA frames at any
// scroll offset. Everything is a pure function of the layout, so the stitched result can be checked
// against the page itself.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "scrolling/scrolling-pixel-rows.h"

namespace quillo::capture::scrolling_fixture {

struct Bgra {  // laid out as the frames' bytes
    std::uint8_t b = 0, g = 0, r = 0, a = 255;
    bool operator==(const Bgra&) const = default;
};

struct PageLayout {
    int width = 640;
    int height = 480;       // frame rows
    int headerRows = 48;    // sticky header; 0 for none
    int footerRows = 32;    // sticky footer; 0 for none
    int sidebarWidth = 120; // fixed sidebar at the left of the content rows; 0 for none
    int pageRows = 2400;    // rows of scrolling content
    bool floatingButton = true;
    bool caret = true;
    std::uint32_t seed = 7;
};

struct Rect {
    int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

class ScrollingPage {
public:
    static constexpr Bgra kPaper{255, 255, 255, 255};
    static constexpr Bgra kInk{40, 32, 28, 255};
    static constexpr Bgra kHeader{120, 60, 40, 255};
    static constexpr Bgra kHeaderText{250, 240, 235, 255};
    static constexpr Bgra kFooter{70, 70, 70, 255};
    static constexpr Bgra kSidebar{236, 232, 230, 255};
    static constexpr Bgra kSidebarText{90, 80, 70, 255};
    static constexpr Bgra kButton{230, 120, 30, 255};
    static constexpr Bgra kCaret{0, 0, 0, 255};

    explicit ScrollingPage(PageLayout layout) : layout_(layout) {
        std::uint32_t state = layout.seed * 2654435761U + 1;
        for (auto& glyph : glyphs_)
            for (auto& row : glyph) row = static_cast<std::uint8_t>(next(state) & 0xFF);
    }

    const PageLayout& layout() const { return layout_; }
    int contentTop() const { return layout_.headerRows; }
    int contentBottom() const { return layout_.height - layout_.footerRows; }
    int contentRows() const { return contentBottom() - contentTop(); }
    // The highest offset whose frame still shows page rows only.
    int maxOffset() const { return layout_.pageRows - contentRows(); }

    Rect button() const {
        const int h = contentRows();
        const int y0 = contentTop() + (h * 45) / 100;  // where the seam would fall without care
        return {layout_.width - layout_.width / 6, y0, layout_.width - layout_.width / 16, y0 + h / 10};
    }
    Rect caret() const { return {layout_.width / 2, layout_.headerRows / 4, layout_.width / 2 + 2, (3 * layout_.headerRows) / 4}; }

    // Page content at a page row, for a pixel column of the content area.
    Bgra content(int pageRow, int x) const {
        Bgra p;
        contentRow(pageRow, x, x + 1, &p);
        return p;
    }

    // Content pixels [x0, x1) of a page row.
    void contentRow(int pageRow, int x0, int x1, Bgra* out) const {
        constexpr int pitch = 22, glyphTop = 4, glyphRows = 14, cell = 10, glyphWidth = 8;
        std::fill(out, out + (x1 - x0), kPaper);
        const int line = pageRow / pitch, inLine = pageRow % pitch;
        const std::uint32_t h = mix(static_cast<std::uint32_t>(line) * 0x9E3779B1U ^ layout_.seed);
        if (h % 7 == 0) return;  // paragraph break
        if (inLine < glyphTop || inLine >= glyphTop + glyphRows) return;
        const int left = layout_.sidebarWidth + 16;
        const int lineEnd = layout_.width - 24 - static_cast<int>(h % 97);
        const int from = std::max(x0, left), to = std::min(x1, lineEnd);
        for (int slot = (from - left) / cell; from < to && left + slot * cell < to; ++slot) {
            const std::uint32_t g = mix(h ^ (static_cast<std::uint32_t>(slot) * 0x85EBCA77U));
            if (g % 6 == 0) continue;  // word gap
            const std::uint8_t bits = glyphs_[g % glyphs_.size()][inLine - glyphTop];
            for (int i = 0; i < glyphWidth; ++i) {
                const int x = left + slot * cell + i;
                if (x >= from && x < to && ((bits >> i) & 1)) out[x - x0] = kInk;
            }
        }
    }

    Bgra header(int row, int x, bool caretOn) const {
        if (layout_.caret && caretOn && caret().contains(x, row)) return kCaret;
        if (row >= layout_.headerRows / 3 && row < (2 * layout_.headerRows) / 3 && x >= 16 && x < 16 + 9 * 12 &&
            ((x - 16) % 12) < 8 && ((row * 7 + x) % 3) != 0)
            return kHeaderText;
        return kHeader;
    }

    Bgra footer(int row, int x) const {
        if (row >= 8 && row < 8 + 12 && x >= layout_.width - 200 && x < layout_.width - 40 && ((x / 5 + row) % 4) == 0)
            return kPaper;
        return kFooter;
    }

    // The sidebar does not scroll: its content depends on the frame row only.
    Bgra sidebar(int frameRow, int x) const {
        const int inner = frameRow - contentTop();
        if (x < 12 || x >= layout_.sidebarWidth - 20) return kSidebar;
        // Navigation entries at irregular heights, so that no shift makes them line up with themselves.
        static constexpr std::array<int, 16> starts{6, 31, 70, 94, 141, 160, 205, 233, 270, 301, 333, 376, 402, 447, 468, 505};
        for (int s : starts) {
            const int start = s % 1000;
            if (inner >= start && inner < start + 11) {
                const int width = 30 + (s * 13) % (layout_.sidebarWidth - 50);
                if (x - 12 < width && ((x + inner) % 5) != 0) return kSidebarText;
                return kSidebar;
            }
        }
        return kSidebar;
    }

    // Frame pixel at frame row r with the content scrolled to `offset`.
    Bgra pixel(int offset, int r, int x, bool caretOn) const {
        if (r < contentTop()) return header(r, x, caretOn);
        if (r >= contentBottom()) return footer(r - contentBottom(), x);
        if (x < layout_.sidebarWidth) return sidebar(r, x);
        if (layout_.floatingButton && button().contains(x, r)) {
            const Rect b = button();
            const int cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2;
            if ((std::abs(x - cx) < 2 && std::abs(r - cy) < 8) || (std::abs(r - cy) < 2 && std::abs(x - cx) < 8))
                return kPaper;
            return kButton;
        }
        return content(offset + r - contentTop(), x);
    }

    std::vector<std::uint8_t> renderFrame(int offset, bool caretOn = false) const {
        const int W = layout_.width;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(W) * layout_.height * 4);
        std::vector<Bgra> row(W);
        for (int r = 0; r < layout_.height; ++r) {
            if (r >= contentTop() && r < contentBottom()) {
                contentRow(offset + r - contentTop(), 0, W, row.data());
                for (int x = 0; x < W; ++x)
                    if (x < layout_.sidebarWidth || (layout_.floatingButton && button().contains(x, r)))
                        row[x] = pixel(offset, r, x, caretOn);
            } else {
                for (int x = 0; x < W; ++x) row[x] = pixel(offset, r, x, caretOn);
            }
            std::memcpy(&bytes[static_cast<std::size_t>(r) * W * 4], row.data(), static_cast<std::size_t>(W) * 4);
        }
        return bytes;
    }

    ScrollingFramePixels view(const std::vector<std::uint8_t>& bytes) const {
        return {bytes.data(), static_cast<std::size_t>(layout_.width) * 4, layout_.width, layout_.height};
    }

private:
    static std::uint32_t next(std::uint32_t& s) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    static std::uint32_t mix(std::uint32_t h) {
        h ^= h >> 16;
        h *= 0x7FEB352DU;
        h ^= h >> 15;
        h *= 0x846CA68BU;
        h ^= h >> 16;
        return h;
    }

    PageLayout layout_;
    std::array<std::array<std::uint8_t, 14>, 48> glyphs_{};
};

inline Bgra pixelOf(const StitchedImage& image, int r, int x) {
    const std::uint8_t* p = image.row(r) + 4 * static_cast<std::size_t>(x);
    return {p[0], p[1], p[2], p[3]};
}

// A page of text lines only: no header, footer, sidebar, button or caret.
inline PageLayout plainPage(int width = 640, int height = 480, int pageRows = PageLayout{}.pageRows) {
    PageLayout layout;
    layout.width = width;
    layout.height = height;
    layout.headerRows = 0;
    layout.footerRows = 0;
    layout.sidebarWidth = 0;
    layout.floatingButton = false;
    layout.caret = false;
    layout.pageRows = pageRows;
    return layout;
}

}  // namespace quillo::capture::scrolling_fixture
