// The global-shortcut service: accelerator texts ("CommandOrControl+Shift+Digit3") parsed into hot
// keys, registered with the backend, and every hot-key event handed to one handler.
#pragma once

#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::shell {

// Modifiers and one key, separated by "+", compared without regard to ASCII case. "Command" and
// "CommandOrControl" name Super and Control here, as Control is the shortcut modifier on Linux.
// Keys: "KeyA".."KeyZ" (or "A".."Z"), "Digit0".."Digit9" (or "0".."9"), "F1".."F24" and named
// keys such as "Space", "Escape", "Enter", "ArrowUp", "Minus".
Result<HotKey> parse_hot_key(std::string_view accelerator);

// Accepted modifier spellings (compared without regard to ASCII case) and the modifier each
// names. "CommandOrControl" and its short forms are Control; "Command", "Cmd" and "Meta" are Super.
struct ModifierSpelling {
    std::string_view name;
    std::uint8_t bit;
};
std::span<const ModifierSpelling> modifier_spellings();
std::optional<std::uint8_t> modifier_bit(std::string_view piece);
// How one modifier reads in labels: "Ctrl", "Alt", "Shift", "Super".
std::string_view modifier_label(std::uint8_t bit);

// The Escape key without modifiers, which captures keep for cancelling.
inline HotKey escape_hot_key() { return HotKey{0, "Escape"}; }
// Whether the text parses as that key ("Escape", "esc", " ESC ").
bool is_bare_escape(std::string_view accelerator);
// The canonical text of a hot key ("Control+Shift+Digit3").
std::string hot_key_text(const HotKey& key);
// The X11 key name of a key code ("Digit3" -> "3", "ArrowUp" -> "Up"), for the backend.
std::optional<std::string_view> x11_key_name(std::string_view code);

class GlobalShortcutPlugin final : public Plugin {
public:
    using Handler = std::function<void(Application&, const HotKey&, ShortcutState)>;
    explicit GlobalShortcutPlugin(Handler handler) : handler_(std::move(handler)) {}

    std::string_view name() const override { return "global-shortcut"; }
    Result<PluginOutcome> initialize(Application& app) override;
    void cleanup(Application& app) override;

    // Registration runs on the main thread (posted there and waited for when called elsewhere).
    Status register_hot_key(const HotKey& key);
    Status unregister_hot_key(const HotKey& key);
    bool is_registered(const HotKey& key) const;

private:
    Status on_backend(const std::function<Status(Backend&)>& fn);
    Handler handler_;
    Application* app_ = nullptr;
};

}  // namespace quillo::shell
