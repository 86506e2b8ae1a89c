// Errors as values: every fallible call across a module boundary returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quillo {

struct Error {
    // The text a user or a peer sees, exactly as specified ("HOME is unavailable.").
    std::string message;
    // Optional machine code ("capture_busy"); empty when the error has none.
    std::string code;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string c, std::string msg) : message(std::move(msg)), code(std::move(c)) {}

    // "{context}: {message}", the way lower layers wrap their cause.
    [[nodiscard]] Error wrapped(std::string_view context) const {
        Error e = *this;
        e.message = fmt::format("{}: {}", context, message);
        return e;
    }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class... A>
std::unexpected<Error> fail(fmt::format_string<A...> f, A&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<A>(args)...)));
}

inline std::unexpected<Error> fail_code(std::string code, std::string message) {
    return std::unexpected(Error(std::move(code), std::move(message)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

namespace detail {
template <class T, class E>
T take_value(std::expected<T, E>&& r) { return std::move(r).value(); }
template <class E>
void take_value(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace quillo

// TRY(expr): yields the value of a Result, or returns its error from the enclosing function.
#define TRY(...)                                                          \
    ({                                                                    \
        auto quillo_try_r_ = (__VA_ARGS__);                               \
        if (!quillo_try_r_) return ::std::unexpected(std::move(quillo_try_r_).error()); \
        ::quillo::detail::take_value(std::move(quillo_try_r_));           \
    })

// TRY_CTX(ctx, expr): like TRY, but wraps the error as "{ctx}: {message}".
#define TRY_CTX(ctx, ...)                                                 \
    ({                                                                    \
        auto quillo_try_r_ = (__VA_ARGS__);                               \
        if (!quillo_try_r_) return ::std::unexpected(quillo_try_r_.error().wrapped(ctx)); \
        ::quillo::detail::take_value(std::move(quillo_try_r_));           \
    })
