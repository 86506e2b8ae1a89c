/*
 * Plays a desktop in memory: windows, status items, hot keys and dialogs are records that calls
 * change and tests read back. One mutex guards the records, and it is not recursive, so tasks,
 * handlers and dialog callbacks are taken out under the lock and called after its release; they
 * may then call the backend again. Posted tasks wait in one queue, which run drains until an exit
 * code is set and which run_pending drains on demand. The fail_ and fake_ fields, set by a test
 * beforehand, steer what the calls answer.
 */
#include "shell/headless/headless_backend.h"

#include "shell/context.h"
#include "shell/global_shortcut.h"

#include <algorithm>

namespace quillo::shell {

HeadlessBackend::HeadlessBackend() : main_(std::this_thread::get_id()) {}

// Calls on_ready before the first wait, so it can already post tasks or ask for the exit. Tasks
// then run one at a time on the calling thread, in the order they were posted.
int HeadlessBackend::run(std::function<void()> on_ready) {
    if (on_ready) on_ready();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // The condition is tested before sleeping, so a post or an exit that came before run
            // is not missed.
            cv_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
            // The queue is looked at before the exit code, so tasks still queued at exit run
            // first. With two tasks queued and exit(3) called, both run and then 3 is returned. An
            // empty queue here means the wait ended because the code is set, so the dereference
            // holds.
            if (queue_.empty()) return *exit_code_;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs outside the locked block, since a task that posts or touches a window takes the
        // same mutex.
        task();
    }
}

void HeadlessBackend::exit(int code) {
    std::lock_guard lock(mutex_);
    // The first code wins: exit(1) followed by exit(2) makes run return 1.
    if (!exit_code_) exit_code_ = code;
    cv_.notify_all();
}

void HeadlessBackend::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
}

// Tasks posted by the running tasks are run as well, as the loop ends when the queue is found
// empty and not after a fixed count.
void HeadlessBackend::run_pending() {
    while (run_one_pending()) {
    }
}

bool HeadlessBackend::run_one_pending() {
    std::function<void()> task;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        // The task leaves the queue before it runs, so a task that itself calls run_pending does
        // not start itself again.
        task = std::move(queue_.front());
        queue_.pop_front();
    }
    task();
    return true;
}

Status HeadlessBackend::create_window(const WindowConfig& config) {
    std::lock_guard lock(mutex_);
    // Both refusals come before any change, so a failed creation leaves no record, uses no number
    // and adds nothing to the orders.
    if (fail_create_label && *fail_create_label == config.label) return fail("window {} cannot be created", config.label);
    if (windows_.count(config.label)) return fail("a window with label {} already exists", config.label);
    Window w;
    w.config = config;
    w.state.visible = config.visible;
    w.state.size = {config.width, config.height};
    // Kept with the window because evaluate_in_page checks its origin and call_from_page sends it
    // as the caller's address.
    w.document_uri = page_url(config.url);
    w.number = next_number_++;
    windows_.emplace(config.label, std::move(w));
    // The two lists part ways later: order_ keeps a label after its window is destroyed, while
    // stacking_ drops it and moves it on each raise.
    order_.push_back(config.label);
    stacking_.push_back(config.label);
    return {};
}

// Leaves two names in the calling method: lock, held until that method returns, and it, the window
// found. This is why the body has no block of its own, and why a method using it must not call
// another method that locks mutex_. An unknown label returns the error at once.
#define QUILLO_FIND_WINDOW(label)                                             \
    std::lock_guard lock(mutex_);                                             \
    auto it = windows_.find(label);                                           \
    if (it == windows_.end()) return fail("window not found: {}", label);

Status HeadlessBackend::show_window(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    // An unset optional never equals a label, so the failure happens just for the label a test has
    // put there. The lookup comes first, so an unknown label is reported as not found even when it
    // is set to fail.
    if (fail_show_label == label) return fail("window {} cannot be shown", label);
    it->second.state.visible = true;
    return {};
}

Status HeadlessBackend::hide_window(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    if (fail_hide_label == label) return fail("window {} cannot be hidden", label);
    it->second.state.visible = false;
    return {};
}

Status HeadlessBackend::destroy_window(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    if (fail_destroy_label == label) return fail("window {} cannot be destroyed", label);
    // Destroys the record, which ends the validity of a pointer got earlier from window() for this
    // label. The label stays in order_, and window_labels filters it out there.
    windows_.erase(it);
    std::erase(stacking_, label);
    return {};
}

Status HeadlessBackend::maximize_window(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    it->second.state.maximized = true;
    return {};
}

Status HeadlessBackend::unminimize_window(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    it->second.state.minimized = false;
    return {};
}

Status HeadlessBackend::set_position(const std::string& label, Point position) {
    QUILLO_FIND_WINDOW(label);
    it->second.state.position = position;
    return {};
}

Status HeadlessBackend::set_size(const std::string& label, Size size) {
    QUILLO_FIND_WINDOW(label);
    it->second.state.size = size;
    return {};
}

Result<WindowState> HeadlessBackend::window_state(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    if (fail_state_label == label) return fail("window {} cannot be queried", label);
    return it->second.state;
}

Status HeadlessBackend::set_window_background(const std::string& label, Rgba color) {
    QUILLO_FIND_WINDOW(label);
    if (fail_background_label == label) return fail("window {} has no background", label);
    it->second.window_background = color;
    return {};
}

Status HeadlessBackend::set_webview_background(const std::string& label, Rgba color) {
    QUILLO_FIND_WINDOW(label);
    it->second.webview_background = color;
    return {};
}

Status HeadlessBackend::set_window_backdrop(const std::string& label, const std::optional<std::filesystem::path>& png) {
    QUILLO_FIND_WINDOW(label);
    it->second.backdrop = png;
    return {};
}

Status HeadlessBackend::set_window_outline(const std::string& label, const WindowOutline& outline) {
    QUILLO_FIND_WINDOW(label);
    it->second.outline = outline;
    return {};
}

Status HeadlessBackend::configure_panel(const std::string& label, const PanelSettings& settings) {
    QUILLO_FIND_WINDOW(label);
    if (fail_panel_label == label) return fail("window {} cannot become a panel", label);
    // Besides being handed back by panel_settings, this decides in focus_window whether the window
    // may take the focus.
    it->second.panel = settings;
    return {};
}

Result<std::optional<PanelSettings>> HeadlessBackend::panel_settings(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    return it->second.panel;
}

Status HeadlessBackend::raise_window(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    // Removing the label before appending it keeps it in the list once: raising a in [a, b, c]
    // gives [b, c, a].
    std::erase(stacking_, label);
    stacking_.push_back(label);
    return {};
}

// Raises the window in either case, then answers whether it has the focus.
Result<bool> HeadlessBackend::focus_window(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    std::erase(stacking_, label);
    stacking_.push_back(label);
    const auto& panel = it->second.panel;
    // A panel that does not accept focus comes to the top but leaves the focus where it was, so
    // the answer is the state it already had.
    if (panel && !panel->accepts_focus) return it->second.state.focused;
    // Clearing the flag on all windows first keeps at most one of them focused.
    for (auto& [_, w] : windows_) w.state.focused = false;
    it->second.state.focused = true;
    return true;
}

Result<std::uint32_t> HeadlessBackend::window_number(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    if (fail_number_label == label) return fail("window {} has no number", label);
    return it->second.number;
}

Status HeadlessBackend::set_window_cursor(const std::string& label, bool crosshair) {
    QUILLO_FIND_WINDOW(label);
    it->second.crosshair = crosshair;
    return {};
}

#undef QUILLO_FIND_WINDOW

// Hides are counted, so two hides need two shows before cursor_hidden turns false. A refused call
// leaves the count as it was.
Status HeadlessBackend::hide_cursor() {
    std::lock_guard lock(mutex_);
    if (fail_cursor_hide) return fail("the cursor cannot be hidden");
    ++cursor_hides_;
    return {};
}

Status HeadlessBackend::show_cursor() {
    std::lock_guard lock(mutex_);
    if (fail_cursor_show) return fail("the cursor cannot be shown");
    // Keeps the count from going below zero and reports a show that has no matching hide.
    if (cursor_hides_ == 0) return fail("the cursor is not hidden by this program");
    --cursor_hides_;
    return {};
}

bool HeadlessBackend::cursor_hidden() const {
    std::lock_guard lock(mutex_);
    return cursor_hides_ > 0;
}

void HeadlessBackend::set_minimized(const std::string& label, bool minimized) {
    std::lock_guard lock(mutex_);
    // An unknown label is ignored, as there is no status to return it in.
    if (auto it = windows_.find(label); it != windows_.end()) it->second.state.minimized = minimized;
}

int HeadlessBackend::cursor_hides() const {
    std::lock_guard lock(mutex_);
    return cursor_hides_;
}

std::vector<std::string> HeadlessBackend::stacking() const {
    std::lock_guard lock(mutex_);
    return stacking_;
}

void HeadlessBackend::set_window_number(const std::string& label, std::uint32_t number) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.number = number;
}

Status HeadlessBackend::create_status_item(const StatusItemConfig& config, StatusItemHandler on_event) {
    std::lock_guard lock(mutex_);
    if (fail_status_item == config.id) return fail("the status item {} cannot be created", config.id);
    if (status_items_.count(config.id)) return fail("a status item with id {} already exists", config.id);
    status_items_.emplace(config.id, StatusItem{config, std::move(on_event)});
    return {};
}

// Returns a pointer into the map, or null for an unknown id. Adding other items does not move it,
// but cleanup clears the map and the pointer is then dangling.
const HeadlessBackend::StatusItem* HeadlessBackend::status_item(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = status_items_.find(id);
    return it == status_items_.end() ? nullptr : &it->second;
}

void HeadlessBackend::status_item_event(const StatusItemEvent& event) {
    StatusItemHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = status_items_.find(event.id);
        if (it == status_items_.end()) return;
        // A copy, so the handler can run without the lock and lives on even if it calls cleanup,
        // which destroys the item.
        handler = it->second.on_event;
    }
    if (handler) handler(event);
}

Status HeadlessBackend::register_hot_key(const HotKey& key) {
    std::lock_guard lock(mutex_);
    // Asked before the program's own list, so a key in both is reported as held by another
    // program.
    if (std::find(held_elsewhere.begin(), held_elsewhere.end(), key) != held_elsewhere.end()) {
        return fail("{} could not be registered (another program may hold it)", hot_key_text(key));
    }
    if (std::find(hot_keys_.begin(), hot_keys_.end(), key) != hot_keys_.end()) return fail("the hot key is already registered");
    hot_keys_.push_back(key);
    return {};
}

Status HeadlessBackend::unregister_hot_key(const HotKey& key) {
    std::lock_guard lock(mutex_);
    auto it = std::find(hot_keys_.begin(), hot_keys_.end(), key);
    if (it == hot_keys_.end()) return fail("the hot key is not registered");
    hot_keys_.erase(it);
    return {};
}

bool HeadlessBackend::hot_key_is_registered(const HotKey& key) const {
    std::lock_guard lock(mutex_);
    return std::find(hot_keys_.begin(), hot_keys_.end(), key) != hot_keys_.end();
}

// Shared by the three dialogs; the save dialog can use it because its answer and callback types
// are the same as the choosers'. The title is recorded in each case. An empty result means the
// dialog is held and done has been moved away, so the caller must not call it; a result holding an
// empty optional means the user cancelled.
std::optional<FolderChoice> HeadlessBackend::answer_or_hold(std::deque<FolderChoice>& answers,
                                                           std::vector<std::string>& titles, const std::string& title,
                                                           FolderChoiceDone& done) {
    std::lock_guard lock(mutex_);
    titles.push_back(title);
    if (hold_dialogs) {
        held_.emplace_back(title, std::move(done));
        return std::nullopt;
    }
    if (answers.empty()) return FolderChoice(std::optional<std::string>{});
    FolderChoice answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

void HeadlessBackend::choose_folder(const FolderChoiceRequest& request, FolderChoiceDone done) {
    // The helper has released the mutex by now, so done may open the next dialog.
    if (auto answer = answer_or_hold(folder_answers, folder_titles, request.title, done)) done(std::move(*answer));
}

void HeadlessBackend::choose_file(const FileChoiceRequest& request, FolderChoiceDone done) {
    if (auto answer = answer_or_hold(file_answers, file_titles, request.title, done)) done(std::move(*answer));
}

Status HeadlessBackend::open_save_dialog(const SaveDialogRequest& request, std::function<void(SaveDialogAnswer)> done) {
    // Leaves the answer to the base class and records no title.
    if (!has_save_dialog) return Backend::open_save_dialog(request, std::move(done));
    if (auto answer = answer_or_hold(save_answers, save_titles, request.title, done)) done(std::move(*answer));
    return {};
}

bool HeadlessBackend::answer_held_dialog(const std::string& title, FolderChoice answer) {
    FolderChoiceDone done;
    {
        std::lock_guard lock(mutex_);
        // Dialogs are appended as they open, so the first match is the oldest one with this title.
        auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == title; });
        if (it == held_.end()) return false;
        done = std::move(it->second);
        // Removed before the callback runs, so the callback can open a dialog with the same title
        // without it being mixed up with this one.
        held_.erase(it);
    }
    done(std::move(answer));
    return true;
}

std::vector<std::string> HeadlessBackend::held_dialogs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> titles;
    for (const auto& h : held_) titles.push_back(h.first);
    return titles;
}

std::vector<HotKey> HeadlessBackend::registered_hot_keys() const {
    std::lock_guard lock(mutex_);
    return hot_keys_;
}

// Only registered keys reach the application, as with a real key grab.
void HeadlessBackend::hot_key_event(const HotKey& key, ShortcutState state) {
    // The check takes the lock and gives it back, so the handler below may unregister the very key
    // it is called for.
    if (!hot_key_is_registered(key) || !hot_key_handler_) return;
    hot_key_handler_(key, state);
}

void HeadlessBackend::cleanup() {
    std::lock_guard lock(mutex_);
    // Windows, their orders and the recorded scripts stay, so a test can still look at them after
    // the cleanup.
    status_items_.clear();
    hot_keys_.clear();
    cleaned_up_ = true;
}

Status HeadlessBackend::restart(const std::filesystem::path& program) {
    std::lock_guard lock(mutex_);
    // Just notes the request: nothing is started and the loop goes on until exit is called.
    restarted_ = true;
    restarted_program_ = program;
    return {};
}

bool HeadlessBackend::restarted() const {
    std::lock_guard lock(mutex_);
    return restarted_;
}

std::filesystem::path HeadlessBackend::restarted_program() const {
    std::lock_guard lock(mutex_);
    return restarted_program_;
}

bool HeadlessBackend::cleaned_up() const {
    std::lock_guard lock(mutex_);
    return cleaned_up_;
}

std::vector<std::string> HeadlessBackend::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Creating a and b, destroying a and creating it again leaves order_ as [a, b, a]; the result
    // is [a, b], while creation_order returns all three entries.
    for (const auto& label : order_) {
        // A window made again after a destroy appears once, at its first place.
        if (windows_.count(label) && std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
    }
    return out;
}

Result<std::optional<Monitor>> HeadlessBackend::current_monitor(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (!windows_.count(label)) return fail("window not found: {}", label);
    if (fake_monitors.empty()) return std::optional<Monitor>{};
    // The first fake monitor is the answer for any existing window, wherever it was positioned.
    return std::optional<Monitor>(fake_monitors.front());
}

Result<std::optional<Monitor>> HeadlessBackend::primary_monitor() {
    if (fake_monitors.empty()) return std::optional<Monitor>{};
    return std::optional<Monitor>(fake_monitors.front());
}

Result<std::vector<Monitor>> HeadlessBackend::monitors() { return fake_monitors; }

Result<Point> HeadlessBackend::cursor_position() { return fake_cursor; }

void HeadlessBackend::evaluate_in_page(const std::string& label, const std::string& script) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // A script for a missing window or for a page that is not of local origin is dropped without
    // an error.
    if (it == windows_.end() || !is_local_origin(it->second.document_uri)) return;
    it->second.scripts.push_back(script);
}

Status HeadlessBackend::open_external(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
}

std::optional<CommandResult> HeadlessBackend::call_from_page(const std::string& label, const std::string& command,
                                                             nlohmann::json args) {
    std::string uri;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        // Copied so that the lock is gone before the call, whose handler and queued tasks may lock
        // the mutex themselves.
        uri = it->second.document_uri;
    }
    return call_from_document(label, uri, command, std::move(args));
}

std::optional<CommandResult> HeadlessBackend::call_from_document(const std::string& label, const std::string& uri,
                                                                 const std::string& command, nlohmann::json args) {
    if (!page_call_handler_) return std::nullopt;
    // Shared with the reply callback, which the handler may keep beyond this call; a late reply
    // then writes to memory that still exists.
    auto answer = std::make_shared<std::optional<CommandResult>>();
    page_call_handler_(PageCall{{label, uri}, command, std::move(args)},
                       [answer](CommandResult r) { *answer = std::move(r); });
    // Lets a handler that posted its work reply before the answer is read. Other queued tasks run
    // too. If no reply has come by then, the result is empty, as it is without a handler.
    run_pending();
    return *answer;
}

// The pointer stays good while other windows come and go, until this one is destroyed. It is read
// without the lock, so later changes show through it.
const HeadlessBackend::Window* HeadlessBackend::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

std::vector<std::string> HeadlessBackend::creation_order() const {
    std::lock_guard lock(mutex_);
    return order_;
}

std::vector<std::string> HeadlessBackend::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::optional<int> HeadlessBackend::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace quillo::shell
