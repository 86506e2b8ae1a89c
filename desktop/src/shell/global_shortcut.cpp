/*
 * Translates between shortcut texts, HotKey values and X11 key names, and passes the backend's
 * hot-key events to one handler. parse_hot_key splits a text at "+" and tries each piece as a
 * modifier, then as a key; hot_key_text writes a form that the parser reads back.
 * GlobalShortcutPlugin needs initialize before it can register anything, and after cleanup it
 * refuses again. Its backend calls go through the main thread and wait for the result.
 */
#include "shell/global_shortcut.h"

#include <array>
#include <utility>

#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"

namespace quillo::shell {

namespace {

// The parser matches code and alias and stores code in the HotKey. x11 is for output alone:
// "PageUp" is accepted, "Page_Up" is not.
struct NamedKey {
    std::string_view code;
    std::string_view x11;
    std::string_view alias;  // another accepted spelling, or empty
};

constexpr NamedKey kNamedKeys[] = {
    {"Space", "space", ""},
    {"Escape", "Escape", "Esc"},
    {"Enter", "Return", "Return"},
    {"Tab", "Tab", ""},
    {"Backspace", "BackSpace", ""},
    {"Delete", "Delete", "Del"},
    {"Insert", "Insert", ""},
    {"Home", "Home", ""},
    {"End", "End", ""},
    {"PageUp", "Page_Up", ""},
    {"PageDown", "Page_Down", ""},
    {"ArrowUp", "Up", "Up"},
    {"ArrowDown", "Down", "Down"},
    {"ArrowLeft", "Left", "Left"},
    {"ArrowRight", "Right", "Right"},
    {"Minus", "minus", "-"},
    {"Equal", "equal", "="},
    {"BracketLeft", "bracketleft", "["},
    {"BracketRight", "bracketright", "]"},
    {"Backslash", "backslash", "\\"},
    {"Semicolon", "semicolon", ";"},
    {"Quote", "apostrophe", "'"},
    {"Backquote", "grave", "`"},
    {"Comma", "comma", ","},
    {"Period", "period", "."},
    {"Slash", "slash", "/"},
    {"PrintScreen", "Print", "Print"},
};



}  // namespace

// The one table of modifier spellings: the parser, the settings validator, the shortcut
// registrar and the labels all read it (the pages keep a copy of it).
constexpr ModifierSpelling kModifiers[] = {
    {"shift", modifier::shift},
    {"ctrl", modifier::control},
    {"control", modifier::control},
    {"cmdorctrl", modifier::control},
    {"cmdorcontrol", modifier::control},
    {"commandorctrl", modifier::control},
    {"commandorcontrol", modifier::control},
    {"alt", modifier::alt},
    {"option", modifier::alt},
    {"super", modifier::super},
    {"meta", modifier::super},
    {"cmd", modifier::super},
    {"command", modifier::super},
};

std::span<const ModifierSpelling> modifier_spellings() { return kModifiers; }

namespace {

// Folds ASCII letters only, whatever the locale: "A" (65) becomes "a" (97), and other bytes must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x + 32);
        if (y >= 'A' && y <= 'Z') y = char(y + 32);
        if (x != y) return false;
    }
    return true;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// Brings every accepted spelling to one canonical code, so "a", "A" and "keya" all give "KeyA" and
// compare equal as hot keys. A single character that is no letter or digit, such as "-", falls
// through to the named keys.
std::optional<std::string> key_code(std::string_view piece) {
    if (piece.size() == 1) {
        char c = upper(piece[0]);
        if (c >= 'A' && c <= 'Z') return "Key" + std::string(1, c);
        if (c >= '0' && c <= '9') return "Digit" + std::string(1, c);
    }
    if (piece.size() == 4 && iequals(piece.substr(0, 3), "key")) {
        char c = upper(piece[3]);
        if (c >= 'A' && c <= 'Z') return "Key" + std::string(1, c);
    }
    if (piece.size() == 6 && iequals(piece.substr(0, 5), "digit") && piece[5] >= '0' && piece[5] <= '9') {
        return "Digit" + std::string(1, piece[5]);
    }
    // This branch answers without consulting the named keys, so a named key of two or three
    // characters starting with F would not be found. "f12" counts up to 1, then 12, and gives
    // "F12"; "F0", "F05" and "F25" are refused.
    if (piece.size() >= 2 && piece.size() <= 3 && (piece[0] == 'F' || piece[0] == 'f')) {
        int n = 0;
        for (char c : piece.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24 && piece[1] != '0') return "F" + std::to_string(n);
        return std::nullopt;
    }
    for (const auto& k : kNamedKeys) {
        if (iequals(piece, k.code) || (!k.alias.empty() && iequals(piece, k.alias))) return std::string(k.code);
    }
    return std::nullopt;
}

}  // namespace

Result<HotKey> parse_hot_key(std::string_view accelerator) {
    HotKey key;
    bool have_key = false;
    std::size_t start = 0;
    // With <= the loop runs once more after a trailing "+": for "Ctrl+" start is 5, equal to the
    // size, and the empty piece is reported. An empty text fails the same way.
    while (start <= accelerator.size()) {
        std::size_t plus = accelerator.find('+', start);
        // A "+" right after a separator is the plus key itself, which has no code of its own here.
        std::string_view piece = paths::trim_white_space(
            accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        start = plus == std::string_view::npos ? accelerator.size() + 1 : plus + 1;
        if (piece.empty()) return fail("empty part in shortcut \"{}\"", accelerator);
        // Tested before the piece is looked at, so both "A+Ctrl" and "A+B" fail here.
        if (have_key) return fail("the key must come last in shortcut \"{}\"", accelerator);
        if (auto bit = modifier_bit(piece)) {
            // Compares bits, not spellings: "Ctrl+Control+A" counts as a repeat.
            if (key.modifiers & *bit) return fail("modifier {} repeated in shortcut \"{}\"", piece, accelerator);
            key.modifiers |= *bit;
            continue;
        }
        auto code = key_code(piece);
        if (!code) return fail("unknown key {} in shortcut \"{}\"", piece, accelerator);
        key.code = std::move(*code);
        have_key = true;
    }
    // Modifiers alone, as in "Ctrl+Shift", get through the loop and are refused here.
    if (!have_key) return fail("no key in shortcut \"{}\"", accelerator);
    return key;
}

std::optional<std::uint8_t> modifier_bit(std::string_view piece) {
    for (const auto& m : kModifiers) {
        if (iequals(piece, m.name)) return m.bit;
    }
    return std::nullopt;
}

// Takes a single modifier bit; a combination matches no case and gives an empty text.
std::string_view modifier_label(std::uint8_t bit) {
    switch (bit) {
        case modifier::control: return "Ctrl";
        case modifier::alt: return "Alt";
        case modifier::shift: return "Shift";
        case modifier::super: return "Super";
        default: return "";
    }
}

bool is_bare_escape(std::string_view accelerator) {
    auto key = parse_hot_key(accelerator);
    return key && *key == escape_hot_key();
}

// The fixed order gives equal hot keys equal texts: "shift+ctrl+3" parses and comes back as
// "Control+Shift+Digit3".
std::string hot_key_text(const HotKey& key) {
    std::string out;
    constexpr std::pair<std::uint8_t, std::string_view> order[] = {
        {modifier::super, "Super"}, {modifier::control, "Control"}, {modifier::alt, "Alt"}, {modifier::shift, "Shift"}};
    for (const auto& [bit, name] : order) {
        if (key.modifiers & bit) {
            out += name;
            out += '+';
        }
    }
    return out + key.code;
}

std::optional<std::string_view> x11_key_name(std::string_view code) {
    // Static because the returned views point into these strings; the loop below binds by
    // reference for the same reason.
    static const auto letters_and_digits = [] {
        std::array<std::pair<std::string, std::string>, 36> t;
        for (int i = 0; i < 26; ++i) t[i] = {"Key" + std::string(1, char('A' + i)), std::string(1, char('a' + i))};
        for (int i = 0; i < 10; ++i) t[26 + i] = {"Digit" + std::string(1, char('0' + i)), std::string(1, char('0' + i))};
        return t;
    }();
    for (const auto& [c, x] : letters_and_digits) {
        if (c == code) return std::string_view(x);
    }
    // Accepts canonical function keys only, as "F05" does not survive key_code. The view returned
    // here is the caller's own text, which must outlive it.
    if (code.size() >= 2 && code[0] == 'F' && key_code(code) == std::string(code)) return code;
    for (const auto& k : kNamedKeys) {
        if (k.code == code) return k.x11;
    }
    return std::nullopt;
}

Result<PluginOutcome> GlobalShortcutPlugin::initialize(Application& app) {
    app_ = &app;
    // The lambda holds this, so the plugin has to stay alive until cleanup takes the handler away.
    app.backend().set_hot_key_handler([this](const HotKey& key, ShortcutState state) {
        if (!handler_ || !app_) return;
        // The GTK backend calls this from a C callback, which an exception must not unwind
        // through; a failing handler is logged instead.
        try {
            handler_(*app_, key, state);
        } catch (...) {
            native_diagnostic::write_line("Quillo shell: the shortcut handler failed for {}", hot_key_text(key));
        }
    });
    return PluginOutcome{};
}

void GlobalShortcutPlugin::cleanup(Application& app) {
    app.backend().set_hot_key_handler(nullptr);
    app_ = nullptr;
}

Status GlobalShortcutPlugin::on_backend(const std::function<Status(Backend&)>& fn) {
    if (!app_) return fail("the global-shortcut service is not running");
    // Starts as a failure, so only an answer from fn can turn it into success. TRY separately
    // returns the error of not getting through to the main thread.
    Status done = fail("the shortcut service did not answer");
    TRY(app_->on_main_thread([&] { done = fn(app_->backend()); }, kMainThreadLimit, "the shortcut registration"));
    return done;
}

Status GlobalShortcutPlugin::register_hot_key(const HotKey& key) {
    return on_backend([&](Backend& b) { return b.register_hot_key(key); });
}

Status GlobalShortcutPlugin::unregister_hot_key(const HotKey& key) {
    return on_backend([&](Backend& b) { return b.unregister_hot_key(key); });
}

// False also covers a service that is not running and a main-thread call that failed, so it does
// not prove that the key is free.
bool GlobalShortcutPlugin::is_registered(const HotKey& key) const {
    if (!app_) return false;
    bool registered = false;
    if (!app_->on_main_thread([&] { registered = app_->backend().hot_key_is_registered(key); })) return false;
    return registered;
}

}  // namespace quillo::shell
