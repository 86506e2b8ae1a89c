/*
 * Picks a free loopback port, writes a tinyproxy configuration for it and runs the proxy as a
 * child process. A start succeeds only once the port accepts a connection, so callers can use the
 * proxy at once. The object owns the child, and destroying it stops the proxy.
 */
#include "support/tinyproxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace quillo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A port nobody listens on right now (tinyproxy takes no port 0).
Result<int> free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zero sin_port lets the kernel choose a port at bind; getsockname then writes that choice
    // into the same struct.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return fail("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Result<std::unique_ptr<TinyproxyServer>> TinyproxyServer::start(const fs::path& folder) {
    std::unique_ptr<TinyproxyServer> s(new TinyproxyServer());
    std::error_code ec;
    fs::create_directories(folder, ec);
    s->port_ = TRY(free_port());
    s->log_ = folder / "tinyproxy.log";
    const fs::path config = folder / "tinyproxy.conf";
    {
        // The inner scope closes the stream, so the whole configuration is on disk before the
        // child reads it.
        std::ofstream out(config);
        out << fmt::format("Listen 127.0.0.1\nPort {}\nLogFile \"{}\"\nLogLevel Info\nMaxClients 20\n"
                           "Allow 127.0.0.1\nTimeout 30\n",
                           s->port_, s->log_.string());
    }
    process::SpawnOptions o;
    o.program = "/usr/bin/tinyproxy";
    // With -d tinyproxy stays in the foreground, so child_ is the server itself and not a parent
    // that forks and leaves.
    o.args = {"-d", "-c", config.string()};
    o.env = process::Environment::exact({{"PATH", "/usr/bin:/bin"}});
    o.stdout_mode = process::Stream::null;
    o.stderr_mode = process::Stream::null;
    s->child_ = TRY_CTX("tinyproxy", process::spawn(o));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!accepts(s->port_)) {
        // Returning here drops s, whose destructor terminates a child that is still running.
        if (!s->child_.running() || std::chrono::steady_clock::now() >= deadline) return fail("tinyproxy did not start");
        (void)s->child_.try_wait();
        std::this_thread::sleep_for(20ms);
    }
    return s;
}

TinyproxyServer::~TinyproxyServer() { (void)child_.terminate(2'000ms); }

std::string TinyproxyServer::log() const {
    // Reads the whole file afresh on each call; a log that does not exist yet gives an empty
    // string.
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace quillo::test
