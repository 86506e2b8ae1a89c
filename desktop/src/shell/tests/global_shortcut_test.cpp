/*
 * Tests global shortcuts in two stages. Accelerator text is first parsed into a key, written back
 * in canonical form and mapped to an X11 key name. Then a plugin built on the headless backend
 * registers such keys, and simulated key events show which of them reach the handler.
 */
#include "shell/global_shortcut.h"

#include <gtest/gtest.h>

#include "shell/headless/headless_backend.h"

namespace quillo::shell {
namespace {

TEST(HotKeys, AcceleratorsParseIntoModifiersAndAKey) {
    struct Case {
        const char* accelerator;
        const char* text;  // the canonical form, or "" when the text is refused
    } cases[] = {
        {"CommandOrControl+Shift+Digit3", "Control+Shift+Digit3"},
        {"cmdorctrl+shift+3", "Control+Shift+Digit3"},
        {" Alt + KeyA ", "Alt+KeyA"},
        {"Option+a", "Alt+KeyA"},
        {"Super+Ctrl+Space", "Super+Control+Space"},
        {"Command+Escape", "Super+Escape"},
        {"Meta+F12", "Super+F12"},
        {"Shift+up", "Shift+ArrowUp"},
        {"Control+-", "Control+Minus"},
        {"Escape", "Escape"},
        {"F24", "F24"},
        {"", ""},
        {"Control+Shift", ""},
        {"Control+A+B", ""},
        {"Shift+Shift+A", ""},
        {"Control++", ""},
        {"Hyper+A", ""},
        {"F25", ""},
        {"F0", ""},
        {"Digit", ""},
    };
    // An empty expected text marks a refusal. Among the refused are a modifier without a key, two
    // keys, a repeated modifier, and F0 and F25 on either side of the accepted F24.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accelerator);
        auto key = parse_hot_key(c.accelerator);
        if (*c.text == '\0') {
            ASSERT_FALSE(key);
            EXPECT_NE(key.error().message.find(c.accelerator), std::string::npos) << key.error().message;
        } else {
            ASSERT_TRUE(key) << key.error().message;
            EXPECT_EQ(hot_key_text(*key), c.text);
            // The canonical text must parse back to an equal key: "cmdorctrl+shift+3" becomes
            // "Control+Shift+Digit3", and reading that again gives the same key.
            EXPECT_EQ(parse_hot_key(hot_key_text(*key)).value(), *key);
            EXPECT_TRUE(x11_key_name(key->code));
        }
    }
    EXPECT_EQ(x11_key_name("Digit3"), "3");
    EXPECT_EQ(x11_key_name("KeyK"), "k");
    EXPECT_EQ(x11_key_name("ArrowUp"), "Up");
    EXPECT_EQ(x11_key_name("F7"), "F7");
    // Starting with "Key" is not enough to get a name; "KeyK" has one, "Keyboard" has none.
    EXPECT_FALSE(x11_key_name("Keyboard"));
}

// The plugin registers through the backend and hands every event of a registered key to its
// handler with the application; the clean-up unhooks it.
TEST(HotKeys, ThePluginRegistersKeysAndPassesTheirEventsOn) {
    HeadlessBackend backend;
    // The handler holds this by reference, so it is declared ahead of the builder and the
    // application that keep the handler.
    std::vector<std::pair<std::string, ShortcutState>> seen;
    Builder b;
    b.plugin(std::make_unique<GlobalShortcutPlugin>([&](Application&, const HotKey& k, ShortcutState s) {
        seen.emplace_back(hot_key_text(k), s);
    }));
    auto built = b.build(backend, AppContext{});
    ASSERT_TRUE(built);
    auto* shortcuts = built->app->plugin<GlobalShortcutPlugin>();
    ASSERT_NE(shortcuts, nullptr);
    const HotKey k = parse_hot_key("Control+Alt+KeyK").value();
    const HotKey other = parse_hot_key("Control+Alt+KeyJ").value();
    EXPECT_FALSE(shortcuts->is_registered(k));
    ASSERT_TRUE(shortcuts->register_hot_key(k));
    EXPECT_TRUE(shortcuts->is_registered(k));
    EXPECT_FALSE(shortcuts->register_hot_key(k));  // once only
    backend.hot_key_event(k, ShortcutState::pressed);
    backend.hot_key_event(k, ShortcutState::released);
    // This key was parsed but not registered, so its event must leave the two recorded entries as
    // they are.
    backend.hot_key_event(other, ShortcutState::pressed);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutState>>{
                        {"Control+Alt+KeyK", ShortcutState::pressed}, {"Control+Alt+KeyK", ShortcutState::released}}));
    ASSERT_TRUE(shortcuts->unregister_hot_key(k));
    // A second removal reports failure, because the key is no longer registered.
    EXPECT_FALSE(shortcuts->unregister_hot_key(k));
    backend.hot_key_event(k, ShortcutState::pressed);
    EXPECT_EQ(seen.size(), 2u);

    // Leaves a key registered on purpose, so that the clean-up has something to unhook.
    ASSERT_TRUE(shortcuts->register_hot_key(other));
    shortcuts->cleanup(*built->app);
    backend.hot_key_event(other, ShortcutState::pressed);
    EXPECT_EQ(seen.size(), 2u);
    // The key k was already released above, so this refusal cannot come from a duplicate; after
    // the clean-up the plugin takes no new keys.
    EXPECT_FALSE(shortcuts->register_hot_key(k));
}

}  // namespace
}  // namespace quillo::shell
