/*
 * Checks event names and hands events to the application, for every page or for one window label.
 * Typed events depend on one process-wide set of type names: register_events fills it and
 * emit_typed refuses a type until then, so register_events has to run before the first typed send.
 * Typed and plain sends go through the same name check.
 */
#include "commands/command_table_events.h"

#include <mutex>
#include <set>

namespace quillo::desktop::command_table {

namespace {

struct TypedTable {
    std::mutex mutex;
    std::set<std::string, std::less<>> names;  // type names
};

TypedTable& typed_table() {
    static TypedTable t;
    return t;
}

bool allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
}

}  // namespace

Status check_event_name(std::string_view name) {
    if (name.empty()) return fail("Event name must not be empty.");
    for (char c : name) {
        if (!allowed(c)) {
            // The bad name is quoted as ASCII-only JSON with invalid UTF-8 replaced; without the
            // replace handler dump would throw on such bytes instead of giving an error text.
            return fail("Event name {} is invalid: only letters, digits, '-', '/', ':' and '_' are allowed.",
                        nlohmann::json(std::string(name)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        }
    }
    return {};
}

Status emit(shell::Application& app, std::string_view event, const nlohmann::json& payload) {
    TRY(check_event_name(event));
    app.emit(event, payload);
    return {};
}

Status emit_to(shell::Application& app, std::string_view label, std::string_view event,
               const nlohmann::json& payload) {
    TRY(check_event_name(event));
    app.emit_to(label, event, payload);
    return {};
}

std::string kebab_case(std::string_view type_name) {
    std::string out;
    for (size_t i = 0; i < type_name.size(); ++i) {
        char c = type_name[i];
        // Each capital gets its own dash, so a run of capitals is split: "ABTest" gives
        // "a-b-test".
        if (c >= 'A' && c <= 'Z') {
            if (i > 0) out += '-';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

void register_events(shell::Application&) {
    auto& t = typed_table();
    std::lock_guard lock(t.mutex);
    for (auto name : kTypedEventTypes) t.names.emplace(name);
}

bool typed_event_registered(std::string_view type_name) {
    auto& t = typed_table();
    std::lock_guard lock(t.mutex);
    return t.names.find(type_name) != t.names.end();
}

Status emit_typed(shell::Application& app, std::string_view type_name, const nlohmann::json& payload) {
    // The check takes and releases the lock itself, so the send runs without holding it.
    if (!typed_event_registered(type_name)) return fail("event type {} was never registered", type_name);
    return emit(app, kebab_case(type_name), payload);
}

}  // namespace quillo::desktop::command_table
