// An HTTP/2 front for a plain-HTTP loopback test server (node's http2 module over TLS with a
// throw-away CA): clients that speak HTTP/2 reach the backend through it, and it counts the
// connections they open.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quillo/common/result.h"
#include "support/program_runner.h"

namespace quillo::test {

class H2Front {
public:
    static Result<std::unique_ptr<H2Front>> start(int backend_port);
    ~H2Front();
    H2Front(const H2Front&) = delete;
    H2Front& operator=(const H2Front&) = delete;

    // "https://127.0.0.1:PORT" + path.
    std::string url(std::string_view path = "") const;
    // The CA that signed the front's certificate, for the client to trust.
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // Connections accepted so far.
    std::size_t connections();

private:
    H2Front() = default;
    std::filesystem::path dir_;
    std::filesystem::path ca_file_;
    int port_ = 0;
    std::unique_ptr<RunningProgram> node_;
};

}  // namespace quillo::test
