// tinyproxy on a loopback port for tests, started and stopped by pid; its log tells which
// requests (CONNECT lines included) it relayed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "quillo/common/process.h"
#include "quillo/common/result.h"

namespace quillo::test {

class TinyproxyServer {
public:
    // Listens on 127.0.0.1; the config and the log live in `folder`.
    static Result<std::unique_ptr<TinyproxyServer>> start(const std::filesystem::path& folder);
    ~TinyproxyServer();
    TinyproxyServer(const TinyproxyServer&) = delete;
    TinyproxyServer& operator=(const TinyproxyServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const;

private:
    TinyproxyServer() = default;
    int port_ = 0;
    std::filesystem::path log_;
    process::Child child_;
};

}  // namespace quillo::test
