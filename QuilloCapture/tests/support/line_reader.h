// Lines of a child's standard output read with time limits, and the JSON event lines among them.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo::capture::test_lines {

using namespace std::chrono_literals;

// Lines of a child's standard output, each waited for with a limit.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line; none at the end of output or when limit passes first.
    std::optional<std::string> next(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ended_) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) ended_ = true;
            else buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The next event line that satisfies want (progress lines before it are skipped).
    std::optional<nlohmann::json> until(const std::function<bool(const nlohmann::json&)>& want,
                                        std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!line) return std::nullopt;
            auto event = nlohmann::json::parse(*line, nullptr, false);
            seen_.push_back(*line);
            if (want(event)) return event;
        }
        return std::nullopt;
    }
    bool atEnd(std::chrono::milliseconds limit = 10s) { return !next(limit) && ended_; }
    const std::vector<std::string>& seen() const { return seen_; }

private:
    int fd_;
    std::string buffer_;
    bool ended_ = false;
    std::vector<std::string> seen_;
};

}  // namespace quillo::capture::test_lines
