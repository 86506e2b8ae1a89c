// The command surface: the table of every named command the pages call, the decoding of their
// JSON arguments, where each one runs, and the shape of its answer.
//
// Owners register their operations by name (see register_app_control_commands in the .cpp for the
// pattern); a row without an operation still decodes its arguments and then answers
// "Command <name> is not available yet.".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/json.h"
#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::desktop::command_table {

enum class ArgType { string, boolean, u32, u64, f64, string_list, byte_list, any, record };

struct ArgSpec {
    std::string key;    // as sent by the pages (lower camel case)
    std::string name;   // the operation's declared parameter name (snake case)
    ArgType type = ArgType::string;
    std::string record;  // the record's name when type is record
    bool optional = false;  // absent or null both mean none
};

struct Row {
    std::string name;
    bool async = false;
    bool value = false;  // a value command: no error channel of its own
    std::vector<ArgSpec> args;
    std::string result;       // "null", "boolean", "u32", "string|null", "ZoomRecording[]", "bytes", ...
    std::string error_record;  // empty: errors are strings
    std::string owner;
    bool takes_window = false;
    std::string doc;
};

// The fixed rows, in registration order (131 of them).
const std::vector<Row>& rows();

// One entry of the metadata list, for the page-bindings generator.
struct CommandSignature {
    bool is_async = false;
    std::string name;
    std::vector<std::pair<std::string, std::string>> arguments;  // snake_case name, type text
    // "value" (a plain value), "result" (ok and error types) or "none" (no declared result).
    std::string result_kind;
    std::string ok_type;
    std::string error_type;
    std::string doc;
    std::optional<std::string> deprecation;
};
std::vector<CommandSignature> export_signatures();
// The whole table as one JSON document, {"commands": rows with keys, types, modes and owners,
// "typedEvents": type and event names}, read by the page-bindings generator.
nlohmann::ordered_json table_json();

// What an operation gets besides its JSON arguments.
struct Call {
    shell::Application& app;
    std::string window;   // the calling window's label
    std::string command;  // the row's name
    // The request body of a call on the scheme channel: the value of the row's bytes argument.
    std::shared_ptr<std::vector<std::uint8_t>> body;
    template <class T>
    std::shared_ptr<T> state() const { return app.state<T>(); }
};

using Answer = shell::CommandResult;  // JSON value, or JSON error value
// An operation that reads its arguments itself (the typed on<...>() below builds one).
using Operation = std::function<Answer(const Call&, const json::Value& args)>;

// Texts of the decoding failures.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string not_found_text(std::string_view command);
std::string not_available_text(std::string_view command);

// ---- argument decoding ----

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using inner = T;
};

template <class T>
constexpr std::optional<ArgType> arg_type_of() {
    if constexpr (std::is_same_v<T, std::string>) return ArgType::string;
    else if constexpr (std::is_same_v<T, bool>) return ArgType::boolean;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return ArgType::u32;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return ArgType::u64;
    else if constexpr (std::is_same_v<T, double>) return ArgType::f64;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return ArgType::string_list;
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return ArgType::byte_list;
    else if constexpr (std::is_same_v<T, json::Value> || std::is_same_v<T, nlohmann::json>) return ArgType::any;
    else if constexpr (std::is_class_v<T> || std::is_enum_v<T>) return ArgType::record;
    else return std::nullopt;
}

// The member for key, or nullptr when absent; an arguments value that is not an object has no keys.
const json::Value* lookup(const json::Value& args, std::string_view key);

template <class T>
Result<T> decode_arg(const Row& row, const ArgSpec& spec, const json::Value& args) {
    const json::Value* v = lookup(args, spec.key);
    if constexpr (is_optional<T>::value) {
        using Inner = typename is_optional<T>::inner;
        if (!v || v->is_null()) return T{};
        auto r = json::Decode<Inner>::read(*v);
        if (!r) return fail("{}", invalid_args_text(spec.key, row.name, r.error().message));
        return T(std::move(*r));
    } else {
        if (!v) return fail("{}", invalid_args_text(spec.key, row.name, missing_key_text(row.name, spec.key)));
        auto r = json::Decode<T>::read(*v);
        if (!r) return fail("{}", invalid_args_text(spec.key, row.name, r.error().message));
        return std::move(*r);
    }
}

template <class T>
nlohmann::ordered_json to_answer_json(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, nlohmann::ordered_json>) return std::forward<T>(v);
    else if constexpr (std::is_same_v<U, nlohmann::json>) return nlohmann::ordered_json(v);
    else if constexpr (std::is_same_v<U, std::monostate> || std::is_same_v<U, std::nullptr_t>) return nullptr;
    else if constexpr (is_optional<U>::value) return v ? to_answer_json(*v) : nlohmann::ordered_json(nullptr);
    else return nlohmann::ordered_json(nlohmann::json(std::forward<T>(v)));
}

template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Turns what an operation returned into the page's answer.
template <class R>
Answer to_answer(R&& r) {
    using U = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<U, Answer>) {
        return std::forward<R>(r);
    } else if constexpr (is_expected<U>::value) {
        using T = typename U::value_type;
        using E = typename U::error_type;
        if (!r) {
            if constexpr (std::is_same_v<E, Error>) return std::unexpected(nlohmann::json(r.error().message));
            else return std::unexpected(to_answer_json(std::move(r).error()));
        }
        if constexpr (std::is_void_v<T>) return nlohmann::json(nullptr);
        else return to_answer_json(std::move(*r));
    } else {
        return to_answer_json(std::forward<R>(r));
    }
}

// Checks a typed registration against its row: the argument count, each argument's type and
// optionality, and (when given) whether the operation has an error channel.
Status check_signature(const Row& row, const std::vector<std::pair<std::optional<ArgType>, bool>>& types,
                       std::optional<bool> returns_result);

template <class R>
constexpr bool returns_result_v = is_expected<std::remove_cvref_t<R>>::value;

template <class A>
std::pair<std::optional<ArgType>, bool> arg_desc() {
    using U = std::remove_cvref_t<A>;
    if constexpr (is_optional<U>::value) return {arg_type_of<typename is_optional<U>::inner>(), true};
    else return {arg_type_of<U>(), false};
}
}  // namespace detail

class Table {
public:
    Table();

    const Row* find(std::string_view name) const;
    bool registered(std::string_view name) const;

    // Registers the operation of one row; a name not in the table, or a second registration,
    // is an error (a programming error: build() stops the program on it).
    Status add(std::string_view name, Operation op);

    // Typed registration: fn(const Call&, A...) with the JSON arguments decoded in declared order.
    // A value row's fn returns its value (or void); a result row's returns Result<T> (string
    // errors) or std::expected<T, E> (record errors, E serialises to {kind, message}).
    template <class... A, class F>
    Status on(std::string_view name, F fn) {
        const Row* row = find(name);
        if (!row) return fail("no command {} in the table", name);
        using R = std::invoke_result_t<F, const Call&, A...>;
        std::vector<std::pair<std::optional<ArgType>, bool>> types = {detail::arg_desc<A>()...};
        std::optional<bool> check_result;
        if constexpr (!std::is_same_v<std::remove_cvref_t<R>, Answer>) check_result = detail::returns_result_v<R>;
        TRY(detail::check_signature(*row, types, check_result));
        return add(name, [row, fn = std::move(fn)](const Call& call, const json::Value& args) -> Answer {
            return invoke_decoded<A...>(*row, fn, call, args, std::index_sequence_for<A...>{});
        });
    }

    // Serves one call: false when the name is not in the table (nothing is answered then).
    // Sync rows answer before this returns; async rows answer from a task of the runtime.
    bool dispatch(shell::Application& app, const shell::PageCall& call, shell::CommandReply reply) const;

    std::size_t size() const { return rows().size(); }

private:
    template <class... A, class F, std::size_t... I>
    static Answer invoke_decoded(const Row& row, const F& fn, const Call& call, const json::Value& args,
                                 std::index_sequence<I...>) {
        // Decoded in declared order; the first failure answers and nothing later is read.
        std::tuple<std::optional<std::remove_cvref_t<A>>...> decoded;
        std::optional<std::string> failure;
        auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
            if (failure) return;
            using T = std::remove_cvref_t<std::tuple_element_t<K, std::tuple<A...>>>;
            if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                if (call.body) {
                    std::get<K>(decoded).emplace(std::move(*call.body));
                    return;
                }
            }
            auto r = detail::decode_arg<T>(row, row.args[K], args);
            if (!r) failure = r.error().message;
            else std::get<K>(decoded).emplace(std::move(*r));
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
        (void)one;
        if (failure) return std::unexpected(nlohmann::json(*failure));
        using R = std::invoke_result_t<const F&, const Call&, A...>;
        if constexpr (std::is_void_v<R>) {
            fn(call, std::move(*std::get<I>(decoded))...);
            return nlohmann::json(nullptr);
        } else {
            return detail::to_answer(fn(call, std::move(*std::get<I>(decoded))...));
        }
    }

    // Runs a row whose owner has not registered yet: decodes by the table's types, then refuses.
    static Answer unavailable(const Row& row, const json::Value& args);
    Answer run(const Row& row, const Operation* op, const Call& call, const nlohmann::json& args) const;

    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<Operation> ops_;
};

// The table with its dispatcher, as start-up uses it.
struct CommandTable {
    std::shared_ptr<Table> table;
    // Answers every named command from a page that the shell does not answer itself; a name
    // not in the table is refused with "Command <name> not found".
    shell::CommandHandler dispatch;
    // Registers the typed events with the application; run once by the set-up sequence.
    std::function<void(shell::Application&)> register_typed_events;
    std::vector<CommandSignature> metadata;
};

// Builds the table once, with every operation that exists in this build registered.
CommandTable build();

// The registrations of the modules built so far.
Status register_app_control_commands(Table& table);
Status register_command_table_commands(Table& table);

}  // namespace quillo::desktop::command_table
