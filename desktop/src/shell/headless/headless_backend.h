// A backend without a display: windows are records, the main-thread queue is a plain queue, and
// tests play the pages' side. Later subsystems test their logic against it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"

namespace quillo::shell {

class HeadlessBackend final : public Backend {
public:
    struct Window {
        WindowConfig config;
        WindowState state;
        std::string document_uri;
        std::vector<std::string> scripts;  // evaluated in the page, in order
        std::optional<Rgba> window_background;
        std::optional<Rgba> webview_background;
        std::optional<PanelSettings> panel;
        std::optional<std::filesystem::path> backdrop;
        std::optional<WindowOutline> outline;
        std::uint32_t number = 0;
        bool crosshair = false;
    };
    struct StatusItem {
        StatusItemConfig config;
        StatusItemHandler on_event;
    };

    // The constructing thread is the main thread.
    HeadlessBackend();

    int run(std::function<void()> on_ready) override;
    void exit(int code) override;
    bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
    void post(std::function<void()> fn) override;
    void run_posted() override { run_pending(); }

    Status create_window(const WindowConfig& config) override;
    Status show_window(const std::string& label) override;
    Status hide_window(const std::string& label) override;
    Status destroy_window(const std::string& label) override;
    Status set_position(const std::string& label, Point position) override;
    Status set_size(const std::string& label, Size size) override;
    Status maximize_window(const std::string& label) override;
    Status unminimize_window(const std::string& label) override;
    Result<WindowState> window_state(const std::string& label) override;
    std::vector<std::string> window_labels() const override;

    Result<std::optional<Monitor>> current_monitor(const std::string& label) override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<std::vector<Monitor>> monitors() override;
    Result<Point> cursor_position() override;

    void evaluate_in_page(const std::string& label, const std::string& script) override;
    Status open_external(const std::string& url) override;

    Status set_window_background(const std::string& label, Rgba color) override;
    Status set_webview_background(const std::string& label, Rgba color) override;
    Status configure_panel(const std::string& label, const PanelSettings& settings) override;
    bool compositing() const override { return fake_compositing.load(); }
    Result<bool> pages_settled() override { return fake_pages_settled.load(); }
    // Records the path (the file is not read).
    Status set_window_backdrop(const std::string& label, const std::optional<std::filesystem::path>& png) override;
    Status set_window_outline(const std::string& label, const WindowOutline& outline) override;
    Result<std::optional<PanelSettings>> panel_settings(const std::string& label) override;
    Status raise_window(const std::string& label) override;
    Result<bool> focus_window(const std::string& label) override;
    Result<std::uint32_t> window_number(const std::string& label) override;
    Status hide_cursor() override;
    Status show_cursor() override;
    bool cursor_hidden() const override;
    Status set_window_cursor(const std::string& label, bool crosshair) override;
    Status create_status_item(const StatusItemConfig& config, StatusItemHandler on_event) override;
    Status register_hot_key(const HotKey& key) override;
    Status unregister_hot_key(const HotKey& key) override;
    bool hot_key_is_registered(const HotKey& key) const override;
    // Answers with the next scripted answer, or "cancelled" when none is left.
    void choose_folder(const FolderChoiceRequest& request, FolderChoiceDone done) override;
    // The same with the file chooser's answers.
    void choose_file(const FileChoiceRequest& request, FolderChoiceDone done) override;
    // The same with the save dialog's answers, when it has one.
    Status open_save_dialog(const SaveDialogRequest& request, std::function<void(SaveDialogAnswer)> done) override;
    void cleanup() override;
    Status restart(const std::filesystem::path& program) override;

    // Test side.
    // Runs every queued task (on the calling thread, which should be the main thread).
    void run_pending();
    // Runs the first queued task alone, if there is one; whether it ran one.
    bool run_one_pending();
    // A page in window label calls command; the answer, once the handler replies on this thread.
    std::optional<CommandResult> call_from_page(const std::string& label, const std::string& command,
                                                nlohmann::json args = nlohmann::json::object());
    // Same, with the page's document URI given explicitly (a foreign page, say).
    std::optional<CommandResult> call_from_document(const std::string& label, const std::string& uri,
                                                    const std::string& command, nlohmann::json args);
    const Window* window(const std::string& label) const;
    std::vector<std::string> creation_order() const;
    std::vector<std::string> opened_urls() const;
    std::optional<int> exit_code() const;
    // The system's side of status items and hot keys.
    const StatusItem* status_item(const std::string& id) const;
    void status_item_event(const StatusItemEvent& event);
    void hot_key_event(const HotKey& key, ShortcutState state);
    std::vector<HotKey> registered_hot_keys() const;
    bool cleaned_up() const;
    bool restarted() const;
    // The program the restart was asked to start ("" for this program itself).
    std::filesystem::path restarted_program() const;
    // Labels from the bottom of the stack to the top: creation order, then each raise on top.
    std::vector<std::string> stacking() const;
    // Changes a window's number (0 plays a window the system never numbered).
    void set_window_number(const std::string& label, std::uint32_t number);
    // The user iconified (or restored) a window.
    void set_minimized(const std::string& label, bool minimized);
    int cursor_hides() const;

    std::vector<Monitor> fake_monitors{{"Virtual-1", {0, 0}, {1920, 1080}, 1.0}};
    Point fake_cursor{100, 100};
    std::atomic<bool> fake_compositing{true};
    std::atomic<bool> fake_pages_settled{true};
    // When set, create_window fails for this label.
    std::optional<std::string> fail_create_label;
    // When set, these calls fail for this label (or status-item id).
    std::optional<std::string> fail_background_label;
    std::optional<std::string> fail_panel_label;
    std::optional<std::string> fail_hide_label;
    std::optional<std::string> fail_show_label;
    std::optional<std::string> fail_destroy_label;
    std::optional<std::string> fail_state_label;
    std::optional<std::string> fail_number_label;
    bool fail_cursor_hide = false;
    bool fail_cursor_show = false;
    std::optional<std::string> fail_status_item;
    // Keys another program holds: registering them fails as a grab refused by the X server does.
    std::vector<HotKey> held_elsewhere;
    // The folder chooser's answers, in order, and the titles it was opened with.
    std::deque<FolderChoice> folder_answers;
    std::vector<std::string> folder_titles;
    // The file chooser's answers, in order, and the titles it was opened with.
    std::deque<FolderChoice> file_answers;
    std::vector<std::string> file_titles;
    // Without this the backend has no save dialog, as a display without one.
    bool has_save_dialog = false;
    // The save dialog's answers, in order, and the titles it was opened with.
    std::deque<SaveDialogAnswer> save_answers;
    std::vector<std::string> save_titles;
    // While set, the choosers and the save dialog stay open (as a user who has not answered yet)
    // until answer_held_dialog answers them.
    bool hold_dialogs = false;
    // Answers the oldest held dialog with this title; false when none is open.
    bool answer_held_dialog(const std::string& title, FolderChoice answer);
    // The titles of the dialogs held open, oldest first.
    std::vector<std::string> held_dialogs() const;

private:
    // A dialog's scripted answer, or none when it is held open.
    std::optional<FolderChoice> answer_or_hold(std::deque<FolderChoice>& answers, std::vector<std::string>& titles,
                                               const std::string& title, FolderChoiceDone& done);
    std::thread::id main_;
    std::vector<std::pair<std::string, FolderChoiceDone>> held_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::map<std::string, Window> windows_;
    std::vector<std::string> order_;
    std::vector<std::string> stacking_;
    std::uint32_t next_number_ = 0x1000001;
    int cursor_hides_ = 0;
    std::vector<std::string> opened_;
    std::optional<int> exit_code_;
    std::map<std::string, StatusItem> status_items_;
    std::vector<HotKey> hot_keys_;
    bool cleaned_up_ = false;
    bool restarted_ = false;
    std::filesystem::path restarted_program_;
};

}  // namespace quillo::shell
