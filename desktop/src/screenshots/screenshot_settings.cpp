/*
 * Loads, checks, changes and saves the screenshot settings, kept as a JSON file with a cached copy
 * in the store. Reads go through read_screenshot_settings, which fills the cache on first use.
 * Changes take settings_write_lock, copy the current settings, alter the copy and pass it to
 * persist_and_emit_settings, which replaces the file, then the cache, and then emits the event.
 * The write lock spans that whole sequence so that two updates cannot overwrite each other's
 * fields, while the cache has a guard of its own that is held only for each access.
 */
#include "screenshot_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <fmt/std.h>

#include "quillo/common/clock.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "quillo/common/paths.h"
#include "shell/folder_chooser.h"
#include "shell/global_shortcut.h"

namespace quillo::desktop::screenshot_settings {

namespace {

// A settings file is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// Names tried for a file moved aside within the same millisecond.
constexpr int kAsideAttempts = 100;

// The default argument is evaluated at each call, so it picks up errno as it stands then. Call it
// directly after the failing system call, before something else can change errno.
std::string cause(int err = errno) { return std::strerror(err); }

// C0 controls, DEL and the C1 controls (U+0080..U+009F, C2 80..C2 9F in UTF-8).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            auto n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

std::string_view trimmed(std::string_view text) { return paths::trim_white_space(text); }

// All three flags are required, so a file that lacks one of them fails to decode as a whole.
Result<ScreenshotDefaultActions> read_default_actions(const json::Value& v) {
    auto o = TRY(v.object("struct ScreenshotDefaultActions"));
    ScreenshotDefaultActions a;
    a.copy_image = TRY(o.required<bool>("copyImage"));
    a.save_offline = TRY(o.required<bool>("saveOffline"));
    a.upload = TRY(o.required<bool>("upload"));
    return a;
}

// A label that is absent keeps the value the struct was constructed with, so a file may name just
// some of the shortcuts.
Result<ScreenshotShortcutSettings> read_shortcuts(const json::Value& v) {
    auto o = TRY(v.object("struct ScreenshotShortcutSettings"));
    ScreenshotShortcutSettings s;
    s.enabled = TRY(o.optional<bool>("enabled")).value_or(true);
    if (auto t = TRY(o.optional<std::string>("fullScreen"))) s.full_screen = *t;
    if (auto t = TRY(o.optional<std::string>("region"))) s.region = *t;
    if (auto t = TRY(o.optional<std::string>("scrolling"))) s.scrolling = *t;
    if (auto t = TRY(o.optional<std::string>("recording"))) s.recording = *t;
    return s;
}

// Labels that parse as bare Escape would make Escape start a capture instead of ending one.
void replace_reserved_shortcuts(ScreenshotShortcutSettings& s) {
    std::pair<std::string*, std::string (*)()> labels[] = {{&s.full_screen, default_full_screen_shortcut},
                                                           {&s.region, default_region_shortcut},
                                                           {&s.scrolling, default_scrolling_shortcut},
                                                           {&s.recording, default_recording_shortcut}};
    for (auto& [label, fallback] : labels) {
        if (!shell::is_bare_escape(*label)) continue;
        native_diagnostic::write_line("warning: replacing reserved screenshot shortcut '{}' with the default", *label);
        *label = fallback();
    }
}

// A clock set on the store takes precedence over the system clock, which makes the names built by
// move_aside predictable for whoever sets it.
std::int64_t now_ms(const ScreenshotSettingsStore& store) {
    return store.unix_ms_now ? store.unix_ms_now() : system_clock().unix_ms_now();
}

// Moves an undecodable file out of the way under a name no earlier file has, so a hand edit is
// kept for the user and screenshots go on with the defaults.
Result<std::filesystem::path> move_aside(const ScreenshotSettingsStore& store, const std::filesystem::path& path) {
    const std::int64_t ms = now_ms(store);
    for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
        // The number grows with each attempt: at 5000 ms the first name ends in .invalid-5000, and
        // if that exists the next one ends in .invalid-5001.
        std::filesystem::path aside = path;
        aside += fmt::format(".invalid-{}", ms + attempt);
        // RENAME_NOREPLACE makes the check and the move one step. An existing target gives EEXIST
        // instead of being overwritten, which a separate existence test could not guarantee.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            (void)files::sync_dir(path.parent_path());
            return aside;
        }
        // Only a taken name is worth another attempt; other errors would not go away with a
        // different number.
        if (errno != EEXIST) return fail("{}", cause());
    }
    return fail("every name for the moved file is taken");
}

// Writes and flushes the text under a temporary name, ready for the rename in
// persist_and_emit_settings. Each step is checked, because a rename after a failed write would
// replace good settings with incomplete ones.
Status write_partial(const std::filesystem::path& partial, std::string_view text) {
    // O_TRUNC clears what an earlier interrupted save may have left under this name, and
    // O_NOFOLLOW makes the open fail if the name is a symbolic link.
    UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return fail("{}", cause());
    if (auto w = write_all(fd.get(), text); !w) return fail("{}", w.error().message);
    // The data has to reach the disk before the rename, or a crash could leave the final name
    // pointing at an empty or partial file.
    if (::fsync(fd.get()) != 0) return fail("{}", cause());
    // release gives up ownership first, so the destructor does not close the descriptor a second
    // time, and the result of close can still be checked.
    if (::close(fd.release()) != 0) return fail("{}", cause());
    return {};
}

}  // namespace

// The four defaults differ in their digit, so falling back to several of them at once does not
// give two captures the same shortcut.
std::string default_full_screen_shortcut() { return "CommandOrControl+Shift+Digit3"; }
std::string default_region_shortcut() { return "CommandOrControl+Shift+Digit4"; }
std::string default_scrolling_shortcut() { return "CommandOrControl+Shift+Digit6"; }
std::string default_recording_shortcut() { return "CommandOrControl+Shift+Digit5"; }

// Without a home directory the offline folder keeps its initial value from the struct.
ScreenshotSettings ScreenshotSettings::defaults() {
    ScreenshotSettings s;
    if (auto home = paths::home_dir()) s.offline_folder = (*home / "Desktop").string();
    return s;
}

// Serves both the saved file and the emitted event, so a renamed key affects both. The keys have
// to match those read by decode_settings, and the ordered type keeps them in the order they are
// assigned here.
nlohmann::ordered_json to_json(const ScreenshotSettings& s) {
    nlohmann::ordered_json j;
    j["autoHideSeconds"] = s.auto_hide_seconds;
    j["defaultActions"] = {{"copyImage", s.default_actions.copy_image},
                           {"saveOffline", s.default_actions.save_offline},
                           {"upload", s.default_actions.upload}};
    j["filenameTemplate"] = s.filename_template;
    // Written as a literal and not taken from s.format. Another format would need a change here as
    // well as in the tag table of decode_settings.
    j["format"] = "png";
    j["includeWatermark"] = s.include_watermark;
    // Without a folder the key is still written, with null as its value.
    j["offlineFolder"] = s.offline_folder ? nlohmann::ordered_json(*s.offline_folder) : nlohmann::ordered_json(nullptr);
    j["offlineSearchEnabled"] = s.offline_search_enabled;
    j["shortcuts"] = {{"enabled", s.shortcuts.enabled},
                      {"fullScreen", s.shortcuts.full_screen},
                      {"region", s.shortcuts.region},
                      {"scrolling", s.shortcuts.scrolling},
                      {"recording", s.shortcuts.recording}};
    return j;
}

Result<std::string> encode_settings(const ScreenshotSettings& s) { return json::write_pretty(to_json(s)); }

// Fails on the first key that is missing, mistyped or duplicated, and read_screenshot_settings
// then moves the file aside. A newly added key should therefore be optional with a fallback, as
// includeWatermark is; making it required would reject files saved before it existed.
Result<ScreenshotSettings> decode_settings(std::string_view text) {
    json::ParseOptions options;
    options.refuse_duplicate_keys = true;
    auto doc = TRY(json::parse(text, options));
    auto o = TRY(doc.object("struct ScreenshotSettings"));
    ScreenshotSettings s;
    s.auto_hide_seconds = TRY(o.optional<std::uint32_t>("autoHideSeconds")).value_or(10);
    s.default_actions = TRY(o.required("defaultActions", read_default_actions));
    s.filename_template = TRY(o.required<std::string>("filenameTemplate"));
    s.format = TRY(o.required("format", [](const json::Value& v) {
        return v.tag<ScreenshotImageFormat>({{"png", ScreenshotImageFormat::png}});
    }));
    s.include_watermark = TRY(o.optional<bool>("includeWatermark")).value_or(true);
    s.offline_folder = TRY(o.optional<std::string>("offlineFolder"));
    s.offline_search_enabled = TRY(o.optional<bool>("offlineSearchEnabled")).value_or(false);
    // Without a shortcuts object the struct's own initial shortcuts stay in place.
    if (auto sc = TRY(o.optional("shortcuts", read_shortcuts))) s.shortcuts = std::move(*sc);
    return s;
}

// Keeps absence visible: a field left out of the JSON stays empty in the patch, and
// apply_settings_patch then leaves that setting alone. Ranges and lengths are not checked here but
// when the patch is applied.
Result<ScreenshotSettingsPatch> decode_patch(const json::Value& v) {
    auto o = TRY(v.object("struct ScreenshotSettingsPatch"));
    ScreenshotSettingsPatch p;
    p.auto_hide_seconds = TRY(o.optional<std::uint32_t>("autoHideSeconds"));
    p.default_actions = TRY(o.optional("defaultActions", [](const json::Value& a) -> Result<ScreenshotDefaultActionsPatch> {
        auto r = TRY(a.object("struct ScreenshotDefaultActionsPatch"));
        ScreenshotDefaultActionsPatch d;
        d.copy_image = TRY(r.optional<bool>("copyImage"));
        d.save_offline = TRY(r.optional<bool>("saveOffline"));
        d.upload = TRY(r.optional<bool>("upload"));
        return d;
    }));
    p.filename_template = TRY(o.optional<std::string>("filenameTemplate"));
    p.include_watermark = TRY(o.optional<bool>("includeWatermark"));
    // Present with null clears the folder; absent leaves it.
    if (const json::Value* folder = TRY(o.find("offlineFolder"))) {
        // Two optionals are nested here. Null sets the outer one and leaves the inner one empty,
        // which means clear; a string sets both; without the key this line is not reached and the
        // outer one stays empty.
        p.offline_folder = folder->is_null() ? std::optional<std::string>{} : TRY(folder->as<std::string>());
    }
    p.offline_search_enabled = TRY(o.optional<bool>("offlineSearchEnabled"));
    p.shortcuts = TRY(o.optional("shortcuts", [](const json::Value& a) -> Result<ScreenshotShortcutSettingsPatch> {
        auto r = TRY(a.object("struct ScreenshotShortcutSettingsPatch"));
        ScreenshotShortcutSettingsPatch s;
        s.enabled = TRY(r.optional<bool>("enabled"));
        s.full_screen = TRY(r.optional<std::string>("fullScreen"));
        s.region = TRY(r.optional<std::string>("region"));
        s.scrolling = TRY(r.optional<std::string>("scrolling"));
        s.recording = TRY(r.optional<std::string>("recording"));
        return s;
    }));
    return p;
}

// One lock for the whole process, created on first use. Code that reads the settings in order to
// change and save them must hold it from the read to the save.
Guarded<std::monostate>& settings_write_lock() {
    static Guarded<std::monostate> lock{std::string(kUnavailable)};
    return lock;
}

Result<std::filesystem::path> app_support_dir() { return paths::app_support_dir(); }

// Surrounding white space is dropped first. When the expansion gives no result, the trimmed text
// is returned as the path.
std::filesystem::path expand_tilde_path(std::string_view text) {
    std::string_view t = trimmed(text);
    if (auto expanded = paths::expand_tilde_path(t)) return *expanded;
    return std::string(t);
}

// Runs entirely under the cache's guard, so simultaneous first readers do not each load the file
// or try to move it aside. Once the cache is filled the file is not read again, which means a
// later hand edit goes unnoticed while this store lives.
Result<ScreenshotSettings> read_screenshot_settings(ScreenshotSettingsStore& store) {
    return store.cached.with([&](std::optional<ScreenshotSettings>& cached) -> Result<ScreenshotSettings> {
        if (cached) return *cached;
        const auto path = TRY(app_support_dir()) / kFileName;
        ScreenshotSettings s;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            // Defaults used here are cached but not written; a file first appears when a change is
            // saved.
            s = ScreenshotSettings::defaults();
        } else {
            auto text = files::read_file(path, kMaxFileBytes);
            // A file that exists but cannot be read is an error and stays where it is. Only text
            // that was read and failed to decode is moved aside.
            if (!text) return fail("Could not read screenshot settings at {}: {}", path.string(), text.error().message);
            auto decoded = decode_settings(*text);
            if (decoded) {
                s = std::move(*decoded);
                replace_reserved_shortcuts(s.shortcuts);
            } else {
                std::string invalid =
                    fmt::format("Screenshot settings at {} are invalid: {}", path.string(), decoded.error().message);
                // One torn write or a bad hand edit must not stop every screenshot: keep the
                // file for the user, say so once, and go on with the defaults.
                auto aside = move_aside(store, path);
                // Returning here leaves the cache empty, so the next read tries the file again.
                // Going on with defaults would let a later save overwrite the user's file.
                if (!aside) return fail("{}", invalid);
                native_diagnostic::write_line("{} (moved to {}; using the default settings)", invalid, aside->string());
                s = ScreenshotSettings::defaults();
            }
        }
        cached = s;
        return s;
    });
}

// Returns the trimmed label, which is what gets stored. Trimming comes first, so a label of blanks
// counts as empty and padding does not count towards the limit of 96.
Result<std::string> validate_shortcut_label(std::string_view label) {
    std::string_view t = trimmed(label);
    if (t.empty()) return fail("Screenshot shortcut cannot be empty.");
    if (t.size() > 96) return fail("Screenshot shortcut must be 96 characters or fewer.");
    if (has_control_character(t)) return fail("Screenshot shortcut cannot contain control characters.");
    if (shell::is_bare_escape(t)) return fail("Escape is reserved for cancelling captures.");
    return std::string(t);
}

Status validate_existing_directory(std::string_view path) {
    const auto expanded = expand_tilde_path(path);
    struct stat st {};
    // stat follows symbolic links, so a link to a directory passes both this test and the next.
    if (::stat(expanded.c_str(), &st) != 0) return fail("Screenshot folder does not exist: {}", expanded.string());
    if (!S_ISDIR(st.st_mode)) return fail("Screenshot folder is not a directory: {}", expanded.string());
    return {};
}

// Changes s field by field and returns at the first invalid value, so s may be partly changed
// after an error. Pass a copy and drop it on failure, as update_screenshot_settings does.
Status apply_settings_patch(ScreenshotSettings& s, const ScreenshotSettingsPatch& patch) {
    // Values out of range are moved to the nearest limit and not refused: 0 becomes 2, 500 becomes
    // 120, and 30 stays 30.
    if (patch.auto_hide_seconds) s.auto_hide_seconds = std::clamp<std::uint32_t>(*patch.auto_hide_seconds, 2, 120);
    if (const auto& a = patch.default_actions) {
        if (a->copy_image) s.default_actions.copy_image = *a->copy_image;
        if (a->save_offline) s.default_actions.save_offline = *a->save_offline;
        if (a->upload) s.default_actions.upload = *a->upload;
    }
    if (patch.filename_template) {
        std::string_view t = trimmed(*patch.filename_template);
        if (t.empty()) return fail("Screenshot filename template is required.");
        if (t.size() > 160) return fail("Screenshot filename template must be 160 characters or fewer.");
        // The template is meant for a file name, and a slash in it would act as a path separator.
        if (has_control_character(t) || t.find_first_of("/:") != std::string_view::npos) {
            return fail("Screenshot filename template cannot contain slashes, colons, or control characters.");
        }
        s.filename_template = std::string(t);
    }
    if (patch.include_watermark) s.include_watermark = *patch.include_watermark;
    if (patch.offline_folder) {
        if (const auto& folder = *patch.offline_folder) {
            TRY(validate_existing_directory(*folder));
            // The folder is checked in its expanded form but stored as given, so a leading tilde
            // stays in the settings and users of the field have to expand it.
            s.offline_folder = *folder;
        } else {
            s.offline_folder.reset();
        }
    }
    if (patch.offline_search_enabled) s.offline_search_enabled = *patch.offline_search_enabled;
    if (const auto& sc = patch.shortcuts) {
        if (sc->enabled) s.shortcuts.enabled = *sc->enabled;
        // Pairs each optional label of the patch with the field it replaces. A new shortcut needs
        // a row here as well as in replace_reserved_shortcuts.
        std::pair<const std::optional<std::string>*, std::string*> labels[] = {
            {&sc->full_screen, &s.shortcuts.full_screen},
            {&sc->region, &s.shortcuts.region},
            {&sc->scrolling, &s.shortcuts.scrolling},
            {&sc->recording, &s.shortcuts.recording}};
        for (auto& [given, field] : labels) {
            if (*given) *field = TRY(validate_shortcut_label(**given));
        }
    }
    return {};
}

// Call it with settings_write_lock held, as both callers here do. The cache changes only after the
// rename succeeded, so an error up to that point leaves readers with the previous settings,
// matching the file.
Result<ScreenshotSettings> persist_and_emit_settings(shell::Application& app, ScreenshotSettingsStore& store,
                                                     const ScreenshotSettings& next) {
    // Read before anything is written, because the comparison further down needs the old search
    // setting.
    const ScreenshotSettings previous = TRY(read_screenshot_settings(store));
    const auto path = TRY(app_support_dir()) / kFileName;
    const auto dir = path.parent_path();
    if (dir.empty()) return fail("Screenshot settings path has no parent directory.");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("Could not create screenshot settings directory {}: {}", dir.string(), ec.message());
    auto text = encode_settings(next);
    if (!text) return fail("Could not encode screenshot settings: {}", text.error().message);

    // Readers of the file see the old record or the new one, never a torn one.
    auto partial = path;
    // The temporary file sits in the same directory as the final one, since rename cannot move a
    // file across file systems.
    partial += ".partial";
    if (auto w = write_partial(partial, *text); !w) {
        ::unlink(partial.c_str());
        return fail("Could not write screenshot settings at {}: {}", path.string(), w.error().message);
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        return fail("Could not save screenshot settings at {}: {}", path.string(), cause());
    }
    // The new file is already in place at this point, so a failed sync is only logged; returning
    // an error would report a change that did take effect as failed.
    if (auto synced = files::sync_dir(dir); !synced) {
        native_diagnostic::write_line("Could not sync the screenshot settings folder {}: {}", dir.string(),
                                      synced.error().message);
    }

    TRY(store.cached.with([&](std::optional<ScreenshotSettings>& cached) { cached = next; }));
    // The search is switched only when its setting really changed, so saving some other field does
    // not trigger it.
    if (next.offline_search_enabled != previous.offline_search_enabled) {
        if (store.switch_offline_search) store.switch_offline_search(next.offline_search_enabled);
        else native_diagnostic::write_line("Quillo screenshot: local screenshot search is not available yet.");
    }
    app.emit(kEvent, to_json(next));
    return next;
}

// Success can come with or without a path, and both are passed on unchanged. The error code
// separates a chooser that could not be opened from one that failed later, and a blank reason
// becomes "unknown error".
Result<std::optional<std::string>> choose_folder_with_system_panel(shell::Application& app) {
    auto chosen = shell::choose_folder(app, shell::FolderChoiceRequest{std::string(kFolderPrompt), "_Choose"});
    if (chosen) return *chosen;
    const Error& e = chosen.error();
    if (e.code == shell::kFolderChooserUnavailable) return fail("Could not open screenshot folder picker: {}", e.message);
    std::string_view why = trimmed(e.message);
    return fail("Screenshot folder picker failed: {}", why.empty() ? std::string_view("unknown error") : why);
}

// Patches a copy under the write lock. If a value is refused, the copy is dropped, and neither the
// file nor the cache has changed.
Result<ScreenshotSettings> update_screenshot_settings(shell::Application& app, ScreenshotSettingsStore& store,
                                                      const ScreenshotSettingsPatch& patch) {
    return settings_write_lock().with([&](std::monostate&) -> Result<ScreenshotSettings> {
        ScreenshotSettings next = TRY(read_screenshot_settings(store));
        TRY(apply_settings_patch(next, patch));
        return persist_and_emit_settings(app, store, next);
    });
}

Result<std::optional<std::string>> choose_screenshot_folder(shell::Application& app, ScreenshotSettingsStore& store) {
    // The chooser waits for the user outside the write lock, so other updates go on meanwhile.
    auto chosen = TRY(choose_folder_with_system_panel(app));
    // No folder was chosen: this is a success that leaves the settings untouched and emits no
    // event.
    if (!chosen) return std::optional<std::string>{};
    TRY(validate_existing_directory(*chosen));
    TRY(settings_write_lock().with([&](std::monostate&) -> Result<ScreenshotSettings> {
        // Settings are read only now, under the lock, so changes saved while the chooser was open
        // are kept and just the folder is replaced.
        ScreenshotSettings next = TRY(read_screenshot_settings(store));
        next.offline_folder = *chosen;
        return persist_and_emit_settings(app, store, next);
    }));
    return chosen;
}

}  // namespace quillo::desktop::screenshot_settings
