// The window stack of the X server, read the way the capture program reads it: a window
// manager's frame is a top-level window whose client (the window with WM_STATE) carries the id,
// the process and the title; a frame's geometry is the client's position less its frame extents.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "windows/window_candidates.h"

namespace quillo::desktop::capture_picker {

namespace {

// Layers of the picker's answer: only 0 (normal windows) can be picked.
constexpr std::int32_t kLayerFloating = 3;
// Given to windows whose type is dock, such as panels and taskbars.
constexpr std::int32_t kLayerDock = 20;
// Given to override-redirect windows, which the window manager does not handle: menus and
// tooltips, for example.
constexpr std::int32_t kLayerUnmanaged = 101;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
// Replies from xcb are allocated with malloc and belong to the caller. Wrapping each one at once
// frees it on every return path; a null reply stays null and is tested by the caller.
template <class T>
Reply<T> reply(T* p) {
    return Reply<T>(p, &std::free);
}

// Answers both queries over one connection, opened at first use and opened again after an error.
// The two public methods take the mutex and call connect(); the private helpers rely on both
// having been done.
class X11WindowSystem final : public WindowSystem {
public:
    // Lists the windows under the given one, topmost first. The server returns the root's children
    // from bottom to top, so the loop runs backwards and collects only after passing the window
    // itself. With A, B, P, C from bottom to top and P given, the answer is B, A. An empty list
    // means nothing lies below; none means the question could not be answered.
    std::optional<std::vector<RankedWindowAtPoint>> windows_below(std::int32_t window) override {
        std::lock_guard lock(mutex_);
        if (!connect()) return std::nullopt;
        // The root's list holds only top-level windows, so a window inside a window manager's
        // frame has to be looked up by that frame.
        auto top = top_level_of(static_cast<xcb_window_t>(window));
        if (!top) return std::nullopt;
        auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
        // The root always exists, so a missing reply here points at the connection; it is dropped
        // and the next call connects afresh.
        if (!tree) return drop();
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        std::vector<RankedWindowAtPoint> out;
        bool below = false;
        for (int i = n - 1; i >= 0; --i) {
            if (kids[i] == *top) {
                below = true;
                continue;
            }
            if (!below) continue;
            // A window may vanish between the listing and this query; it is then left out and the
            // rest of the answer stands.
            if (auto w = describe(kids[i])) out.push_back(*w);
        }
        return out;
    }

    std::optional<std::vector<PickerWindowInfo>> window_info(std::int32_t window) override {
        std::lock_guard lock(mutex_);
        if (!connect()) return std::nullopt;
        const auto id = static_cast<xcb_window_t>(window);
        auto attrs = reply(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id), nullptr));
        // An unknown window gives an empty list, unlike the failed connection above, which gives
        // none.
        if (!attrs) return std::vector<PickerWindowInfo>{};
        PickerWindowInfo info;
        info.window_number = window;
        info.owner_pid = cardinal(id, atoms_.pid).value_or(-1);
        // Viewable means that the window and its ancestors are mapped. The hidden state is checked
        // as well, since a window manager may mark a window minimised without unmapping it.
        info.on_screen = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !has_state(id, atoms_.state_hidden);
        return std::vector<PickerWindowInfo>{info};
    }

private:
    struct Atoms {
        xcb_atom_t pid = 0, opacity = 0, type = 0, type_dock = 0, type_desktop = 0, state = 0, state_above = 0,
                   state_hidden = 0, frame_extents = 0, wm_state = 0;
    };

    // Returns nullopt so that a caller can close the connection and give up in one statement. The
    // root and atoms left behind are read only after connect() has filled them again.
    std::nullopt_t drop() {
        if (c_) xcb_disconnect(c_);
        c_ = nullptr;
        return std::nullopt;
    }

    bool connect() {
        if (c_ && !xcb_connection_has_error(c_)) return true;
        if (c_) drop();
        int screen = 0;
        c_ = xcb_connect(nullptr, &screen);
        // On failure xcb_connect returns a connection object in an error state, which still has to
        // be released; drop() does that.
        if (!c_ || xcb_connection_has_error(c_)) {
            drop();
            return false;
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        // The display name chooses the screen; the iterator is moved on to it because xcb gives
        // only its number.
        for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            drop();
            return false;
        }
        root_ = it.data->root;
        const std::pair<xcb_atom_t*, std::string_view> names[] = {
            {&atoms_.pid, "_NET_WM_PID"},
            {&atoms_.opacity, "_NET_WM_WINDOW_OPACITY"},
            {&atoms_.type, "_NET_WM_WINDOW_TYPE"},
            {&atoms_.type_dock, "_NET_WM_WINDOW_TYPE_DOCK"},
            {&atoms_.type_desktop, "_NET_WM_WINDOW_TYPE_DESKTOP"},
            {&atoms_.state, "_NET_WM_STATE"},
            {&atoms_.state_above, "_NET_WM_STATE_ABOVE"},
            {&atoms_.state_hidden, "_NET_WM_STATE_HIDDEN"},
            {&atoms_.frame_extents, "_NET_FRAME_EXTENTS"},
            {&atoms_.wm_state, "WM_STATE"},
        };
        // The requests are all sent before the first reply is awaited, so the names cost about one
        // round trip instead of one each.
        std::vector<xcb_intern_atom_cookie_t> cookies;
        for (const auto& [slot, name] : names) {
            cookies.push_back(xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
        }
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            auto r = reply(xcb_intern_atom_reply(c_, cookies[i], nullptr));
            if (!r) {
                drop();
                return false;
            }
            *names[i].first = r->atom;
        }
        return true;
    }

    std::optional<xcb_window_t> top_level_of(xcb_window_t w) {
        // Climbs from parent to parent until the parent is the root: for a client inside a frame,
        // the first step moves to the frame and the second returns it. The limit keeps a tree that
        // changes during the walk from holding the loop.
        for (int depth = 0; depth < 16; ++depth) {
            auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
            if (!tree) return std::nullopt;
            if (tree->parent == root_ || tree->parent == XCB_WINDOW_NONE) return w;
            w = tree->parent;
        }
        return std::nullopt;
    }

    // Reads up to length 32-bit values; a longer property is cut off there. A missing property,
    // another type or another format gives an empty list, so callers need only test the size.
    std::vector<std::uint32_t> property(xcb_window_t w, xcb_atom_t atom, xcb_atom_t type, std::uint32_t length) {
        auto r = reply(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom, type, 0, length), nullptr));
        if (!r || r->format != 32 || r->type != type) return {};
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
        // The length comes in bytes: 16 bytes are the four values of a frame's extents.
        const int n = xcb_get_property_value_length(r.get()) / 4;
        return std::vector<std::uint32_t>(v, v + n);
    }
    std::optional<std::int32_t> cardinal(xcb_window_t w, xcb_atom_t atom) {
        auto v = property(w, atom, XCB_ATOM_CARDINAL, 1);
        if (v.empty()) return std::nullopt;
        return static_cast<std::int32_t>(v[0]);
    }
    bool has_state(xcb_window_t w, xcb_atom_t s) {
        for (auto a : property(w, atoms_.state, XCB_ATOM_ATOM, 64)) {
            if (a == s) return true;
        }
        return false;
    }
    bool has_wm_state(xcb_window_t w) {
        // Asks for zero bytes, as only the presence matters: a property that does not exist is
        // reported with the type none.
        auto r = reply(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atoms_.wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
                                              nullptr));
        return r && r->type != XCB_ATOM_NONE;
    }
    // The managed client inside a frame (the window itself when it has WM_STATE).
    std::optional<xcb_window_t> find_client(xcb_window_t w, int depth) {
        if (has_wm_state(w)) return w;
        // The window itself is tested before the depth, so a depth of 3 covers the top window and
        // three levels below it. Children are searched from the topmost down, and the first match
        // wins.
        if (depth <= 0) return std::nullopt;
        auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
        if (!tree) return std::nullopt;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
            if (auto found = find_client(kids[i], depth - 1)) return found;
        }
        return std::nullopt;
    }

    std::optional<RankedWindowAtPoint> describe(xcb_window_t top) {
        auto attrs = reply(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, top), nullptr));
        // Input-only windows have no pixels, so there is nothing to pick.
        if (!attrs || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return std::nullopt;
        auto geo = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, top), nullptr));
        if (!geo) return std::nullopt;
        const auto client = find_client(top, 3);
        // Without a managed client, as with an override-redirect window, the top-level window
        // stands for itself.
        const xcb_window_t owner = client.value_or(top);
        for (auto t : property(owner, atoms_.type, XCB_ATOM_ATOM, 16)) {
            if (t == atoms_.type_desktop) return std::nullopt;  // desktop elements are left out
        }
        RankedWindowAtPoint w;
        w.window_number = static_cast<std::int32_t>(owner);
        w.owner_pid = cardinal(owner, atoms_.pid).value_or(-1);
        w.on_screen = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !has_state(owner, atoms_.state_hidden);
        auto opacity = property(owner, atoms_.opacity, XCB_ATOM_CARDINAL, 1);
        // The opacity may be set on the client or on its frame; the client's value is preferred.
        if (opacity.empty()) opacity = property(top, atoms_.opacity, XCB_ATOM_CARDINAL, 1);
        // Maps the full 32-bit range to 0 to 1: 0xffffffff gives 1.0, and 0x7fffffff about 0.5. No
        // property means opaque.
        w.alpha = opacity.empty() ? 1.0 : double(opacity[0]) / double(0xffffffffu);
        w.x = geo->x;
        w.y = geo->y;
        // X reports the size without the border but the position with it, so both borders are
        // added: 100 wide with a border of 2 gives 104.
        w.width = geo->width + 2.0 * geo->border_width;
        w.height = geo->height + 2.0 * geo->border_width;
        if (client && *client != top) {
            // The capture program's frame: the client's root position less its frame extents.
            auto cg = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, *client), nullptr));
            auto at = reply(xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, *client, root_, 0, 0), nullptr));
            // If either reply is missing, the top-level window's own geometry from above stays.
            if (cg && at) {
                auto ext = property(*client, atoms_.frame_extents, XCB_ATOM_CARDINAL, 4);
                double l = 0, r = 0, t = 0, b = 0;
                if (ext.size() == 4) {
                    l = ext[0];
                    r = ext[1];
                    t = ext[2];
                    b = ext[3];
                }
                // The extents come as left, right, top, bottom. A client at 105, 130 of 800 by 600
                // with extents 5, 5, 30, 5 gives a frame at 100, 100 of 810 by 635. Without four
                // values they count as 0 and the client's own rectangle is used.
                w.x = at->dst_x - l;
                w.y = at->dst_y - t;
                w.width = cg->width + l + r;
                w.height = cg->height + t + b;
            }
        }
        // Tested on the top-level window, as that is the one the window manager would have
        // handled.
        if (attrs->override_redirect) {
            w.layer = kLayerUnmanaged;
        } else {
            for (auto t : property(owner, atoms_.type, XCB_ATOM_ATOM, 16)) {
                if (t == atoms_.type_dock) w.layer = kLayerDock;
            }
            // Only a window still on layer 0 is raised, so a dock that is also kept above keeps
            // the dock's layer.
            if (w.layer == 0 && has_state(owner, atoms_.state_above)) w.layer = kLayerFloating;
        }
        return w;
    }

    // Held for a whole query, because a reconnect in one thread would close the connection another
    // is reading from.
    std::mutex mutex_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    Atoms atoms_;
};

}  // namespace

std::shared_ptr<WindowSystem> x11_window_system() {
    // Built once, at the first call, even when several threads arrive together; later callers
    // share the same connection and mutex.
    static const auto system = std::make_shared<X11WindowSystem>();
    return system;
}

}  // namespace quillo::desktop::capture_picker
