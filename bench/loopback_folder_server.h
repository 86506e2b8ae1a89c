// The peers of the page benches: a folder served on loopback with open CORS and no caching.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <thread>

namespace quillo::bench {

// Serves a folder over HTTP from a background thread for as long as the object lives. The
// constructor binds a free port before it starts the thread, so port() needs no wait, and the
// destructor stops the listener first because join() would otherwise block.
class LoopbackFolderServer {
public:
    explicit LoopbackFolderServer(const std::filesystem::path& folder) {
        server_.set_mount_point("/", folder.string());
        server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
            res.set_header("Access-Control-Allow-Origin", "*");
            res.set_header("Cache-Control", "no-store");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        serving_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LoopbackFolderServer() {
        server_.stop();
        serving_.join();
    }
    // The thread holds this object's address, so the object must stay where it was built.
    LoopbackFolderServer(const LoopbackFolderServer&) = delete;
    LoopbackFolderServer& operator=(const LoopbackFolderServer&) = delete;

    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = -1;
    std::thread serving_;
};

}  // namespace quillo::bench
