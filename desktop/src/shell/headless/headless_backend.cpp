#include "shell/headless/headless_backend.h"

#include "shell/context.h"

namespace quillo::shell {

HeadlessBackend::HeadlessBackend() : main_(std::this_thread::get_id()) {}

int HeadlessBackend::run(std::function<void()> on_ready) {
    if (on_ready) on_ready();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
            if (queue_.empty()) return *exit_code_;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

void HeadlessBackend::exit(int code) {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
    cv_.notify_all();
}

void HeadlessBackend::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
}

void HeadlessBackend::run_pending() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

Status HeadlessBackend::create_window(const WindowConfig& config) {
    std::lock_guard lock(mutex_);
    if (fail_create_label && *fail_create_label == config.label) return fail("window {} cannot be created", config.label);
    if (windows_.count(config.label)) return fail("a window with label {} already exists", config.label);
    Window w;
    w.config = config;
    w.state.visible = config.visible;
    w.state.size = {config.width, config.height};
    w.document_uri = page_url(config.url);
    windows_.emplace(config.label, std::move(w));
    order_.push_back(config.label);
    return {};
}

#define QUILLO_FIND_WINDOW(label)                                             \
    std::lock_guard lock(mutex_);                                             \
    auto it = windows_.find(label);                                           \
    if (it == windows_.end()) return fail("window not found: {}", label);

Status HeadlessBackend::show_window(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    it->second.state.visible = true;
    return {};
}

Status HeadlessBackend::hide_window(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    it->second.state.visible = false;
    return {};
}

Status HeadlessBackend::destroy_window(const std::string& label) {
    QUILLO_FIND_WINDOW(label);
    windows_.erase(it);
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
    return it->second.state;
}

#undef QUILLO_FIND_WINDOW

std::vector<std::string> HeadlessBackend::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& label : order_) {
        if (windows_.count(label)) out.push_back(label);
    }
    return out;
}

Result<std::optional<Monitor>> HeadlessBackend::current_monitor(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (!windows_.count(label)) return fail("window not found: {}", label);
    if (fake_monitors.empty()) return std::optional<Monitor>{};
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
        uri = it->second.document_uri;
    }
    return call_from_document(label, uri, command, std::move(args));
}

std::optional<CommandResult> HeadlessBackend::call_from_document(const std::string& label, const std::string& uri,
                                                                 const std::string& command, nlohmann::json args) {
    if (!page_call_handler_) return std::nullopt;
    auto answer = std::make_shared<std::optional<CommandResult>>();
    page_call_handler_(PageCall{{label, uri}, command, std::move(args)},
                       [answer](CommandResult r) { *answer = std::move(r); });
    run_pending();
    return *answer;
}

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
