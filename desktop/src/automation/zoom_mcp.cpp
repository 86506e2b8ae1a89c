/*
 * Runs a loopback HTTP listener whose tool calls are carried out by the zoom editor page. The body
 * returned by start() calls serve(), which binds a port, publishes it with a token in the
 * connection file and then accepts connections on its own thread. A request that reaches the
 * handler gets a new runner, whose HandOver opens the editor, waits for readiness, sends an event
 * under a random id and blocks. The page's reply comes in through zoom_mcp_respond, which finds
 * the blocked call's slot by that id. ZoomMcpState is the shared meeting point for readiness and
 * slots.
 */
#include "automation/zoom_mcp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "automation/zoom_mcp_http.h"
#include "automation/zoom_mcp_tools.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "quillo/common/ids.h"
#include "quillo/common/paths.h"
#include "quillo/common/threads.h"
#include "shell/application.h"
#include "zoom/zoom_editor_window.h"

namespace quillo::desktop::zoom_mcp {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

namespace {

// JSON-RPC error codes. Here the first carries errors the page itself reported, the second refused
// arguments, the third failures of the hand-over.
constexpr int kInvalidRequest = -32600;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

bool blank(std::string_view s) { return paths::trim_white_space(s).empty(); }

// The editor window and the take list of the running application.
class AppBridge final : public EditorBridge {
public:
    explicit AppBridge(shell::Application& app) : app_(app) {}
    Status open(const std::optional<std::string>& recording_id) override {
        // The callback holds its own copy of the state pointer, so it stays valid after open()
        // returns. Clearing readiness makes the next hand-over wait for a new report from the
        // page.
        auto state = app_.state<ZoomMcpState>();
        return zoom::open_zoom_editor_window(app_, recording_id, [state] {
            if (state) state->reset_ready();
        });
    }
    Status send(const nlohmann::json& request) override {
        // Success here means only that the event was emitted. A page that never replies is noticed
        // by the time limit in route().
        app_.emit_to(zoom::kEditorLabel, kRequestEvent, request);
        return {};
    }
    Result<std::vector<zoom::ZoomMcpRecordingSummary>> list() override { return zoom::list_local_recordings_for_mcp(); }

private:
    shell::Application& app_;
};

}  // namespace

std::expected<nlohmann::json, RpcError> HandOver::route(std::string_view tool,
                                                        const std::optional<std::string>& recording_id,
                                                        const oj& args, std::chrono::milliseconds limit) {
    auto failure = [](int code, std::string message) { return std::unexpected(RpcError{code, std::move(message)}); };
    // Checked before the window is opened, so a bad id has no visible effect. A blank id is an
    // error, not another way to leave it out.
    if (recording_id && blank(*recording_id)) {
        return failure(kInvalidParams,
                       "recording_id must be a non-empty recording id; omit it to act on the open take");
    }
    if (auto opened = bridge_.open(recording_id); !opened) return failure(kInternalError, opened.error().message);
    // Looked at only after open(), which may have cleared readiness. A page that is already ready
    // costs no wait.
    if (!state_.ready() && !state_.wait_ready(limits_.ready)) {
        return failure(kInternalError, "The Quillo editor window did not become ready in time.");
    }
    auto id = ids::random_hex(16);
    if (!id) return failure(kInternalError, id.error().message);
    // Registered before the event is sent: the reply arrives through another call and may come
    // before send() returns, and without a slot it would be dropped.
    auto slot = state_.register_request(*id);
    nlohmann::json request = {{"requestId", *id},
                              {"tool", tool},
                              {"recordingId", recording_id ? nlohmann::json(*recording_id) : nlohmann::json(nullptr)},
                              {"args", nlohmann::json(args)}};
    if (auto sent = bridge_.send(request); !sent) {
        state_.forget(*id);
        return failure(kInternalError, "Could not reach the editor window: " + sent.error().message);
    }
    PageAnswer answer;
    // The limit covers only the wait for the answer. With the default limits a call may first
    // spend 20 s on readiness and then another 15 s here.
    switch (slot->wait(limit, answer)) {
        case AnswerSlot::Wait::timed_out:
            // Once forgotten, a late reply finds no slot in zoom_mcp_respond and is ignored.
            state_.forget(*id);
            return failure(kInternalError,
                           fmt::format("Timed out after {}s waiting for the editor.",
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        case AnswerSlot::Wait::closed:
            state_.forget(*id);
            return failure(kInternalError, "The editor dropped this request without replying.");
        case AnswerSlot::Wait::answered: break;
    }
    // A string in the outcome is the page's error text. A successful result that is a JSON string
    // is held as a json value, so the two cannot be confused.
    if (auto* message = std::get_if<std::string>(&answer.outcome)) return failure(kInvalidRequest, *message);
    return std::get<nlohmann::json>(answer.outcome);
}

ToolResult HandOver::call(std::string_view tool, const json::Value& arguments) {
    // Answered from the take list without opening the editor; the arguments are not looked at.
    if (tool == "list_recordings") {
        auto list = bridge_.list();
        if (!list) return std::unexpected(RpcError{kInternalError, list.error().message});
        oj records = oj::array();
        for (const auto& s : *list) records.push_back(zoom::to_json(s));
        return text_result(records);
    }
    auto request = decode_page_request(tool, arguments);
    if (!request) {
        return std::unexpected(RpcError{kInvalidParams, "failed to deserialize parameters: " + request.error().message});
    }
    // The request's own limit only picks between two configured ones: 15 s gives limits_.tool, 16
    // s gives limits_.long_tool, which is 600 s by default.
    const auto limit = request->limit > std::chrono::seconds(15) ? limits_.long_tool : limits_.tool;
    auto value = route(tool, request->recording_id, request->args, limit);
    if (!value) return std::unexpected(value.error());
    if (request->image) {
        // On an object, a missing key yields a null value, which the is_string() check then
        // refuses. Other kinds of value are not indexed at all.
        const auto* data = value->is_object() ? &(*value)["pngBase64"] : nullptr;
        if (!data || !data->is_string()) return std::unexpected(RpcError{kInternalError, "Editor returned no image data."});
        return image_result(data->get<std::string>());
    }
    return text_result(oj(*value));
}

Result<fs::path> write_connection_file(std::uint16_t port, const std::string& token) {
    const fs::path dir = TRY(paths::app_support_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Could not create Quillo app support dir: {}", ec.message());
    const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
    oj record = oj::object();
    record["port"] = port;
    record["token"] = token;
    record["url"] = url;
    auto text = json::write_pretty(record, json::NonFinite::refuse);
    if (!text) return fail("Could not serialize mcp.json: {}", text.error().message);
    // The token is a secret: the file is made anew, never through a link, readable by its owner
    // only, and replaces the old one in one step.
    const fs::path path = dir / kConnectionFile;
    const fs::path temp = dir / "mcp.json.tmp";
    auto write_error = [&](int e) { return fail("Could not write mcp.json: {}", errno_text(e)); };
    // A temporary left by an interrupted run would make the exclusive open below fail. Finding
    // none is the normal case.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return write_error(errno);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return write_error(errno);
    // The temporary holds the new token: it never outlives a failure.
    auto publish = [&]() -> Status {
        // The mode given to open() is narrowed by the umask; this sets exactly 0600.
        if (::fchmod(fd.get(), 0600) != 0) return write_error(errno);
        if (auto w = write_all(fd.get(), *text); !w) return fail("Could not write mcp.json: {}", w.error().message);
        // The contents must reach the disk before the rename, or a crash could leave the final
        // name on an incomplete file.
        if (::fsync(fd.get()) != 0) return write_error(errno);
        fd.reset();
        if (::rename(temp.c_str(), path.c_str()) != 0) return write_error(errno);
        return {};
    };
    if (auto published = publish(); !published) {
        fd.reset();
        ::unlink(temp.c_str());
        return std::unexpected(published.error());
    }
    (void)files::sync_dir(dir);
    return path;
}

// Members are destroyed in reverse order, so the thread goes before the HTTP front that its loop
// uses.
struct Server {
    Server(HttpLimits limits, HeadCheck check, RequestHandler handler)
        : http(limits, std::move(check), std::move(handler)) {}
    HttpFront http;
    std::uint16_t port = 0;
    NamedThread thread;
};

std::uint16_t server_port(const Server& server) { return server.port; }

// The order matters: stopping the front makes the accept loop return, and only then can the join
// finish.
void stop(Server& server) {
    server.http.stop();
    server.thread.join();
}

namespace {

// The HTTP library closes a bound socket only from its accept loop (stop() before listening does
// nothing), so a server that will not serve runs that loop and stops it at once. The loop's
// thread keeps the server alive, also if it outlives the wait.
void close_listener(const std::shared_ptr<Server>& server) {
    // Shared with the loop's thread, which may still set it after this function has given up and
    // returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto loop = start_thread("quillo-zoom-mcp", [server, done] {
        (void)server->http.listen_after_bind();
        done->store(true);
    });
    if (!loop) return;
    bool stopped = false;
    // Polls every millisecond for at most 5 s. The stop is sent once, and only after the loop
    // reports that it is running.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !done->load() && std::chrono::steady_clock::now() < until;) {
        if (!stopped && server->http.is_running()) {
            server->http.stop();
            stopped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done->load()) loop->join();
    else loop->detach();
}

}  // namespace

Result<std::shared_ptr<Server>> serve(ServeOptions options) {
    auto token = ids::random_hex(32);
    if (!token) return fail("Could not make the MCP access token: {}", token.error().message);
    // The port is known only once bound; the checks read it then.
    auto config = std::make_shared<ProtocolConfig>(ProtocolConfig{*token, 0, "quillo-desktop", options.server_version});
    auto make_runner = std::move(options.make_runner);
    auto check = [config](const HttpRequest& head) { return check_head(head, *config); };
    auto handler = [config, make_runner](const HttpRequest& request) {
        // A runner for each request, so connections served at the same time share only the state
        // behind it.
        auto runner = make_runner();
        return handle(request, *config, *runner);
    };
    auto server = std::make_shared<Server>(options.limits, check, handler);
    int port = server->http.bind_to_any_port("127.0.0.1");
    if (port < 0) return fail("Could not bind the MCP server: {}", errno_text(errno));
    // The range check keeps the cast to 16 bits below lossless. A socket is bound by now, so it
    // has to be closed, unlike after a negative result.
    if (port == 0 || port > 65535) {
        close_listener(server);
        return fail("Could not read the MCP server port: {}", port);
    }
    server->port = static_cast<std::uint16_t>(port);
    // Set before the serving thread starts, so the checks never compare a request with port 0.
    config->port = server->port;
    // The socket is already listening at this point, so a client that reads the file at once waits
    // in the backlog until the accept loop starts.
    auto file = write_connection_file(server->port, *token);
    if (!file) {
        close_listener(server);
        return fail("could not publish credentials: {}", file.error().message);
    }
    native_diagnostic::write_line("[zoom-mcp] listening on http://127.0.0.1:{}/mcp (credentials: {})", server->port,
                                  file->string());
    // A shared pointer here would make the server own a thread that owns the server. The caller
    // must therefore keep the returned pointer until stop() has joined the thread.
    Server* raw = server.get();
    auto thread = start_thread("quillo-zoom-mcp", [raw] {
        if (!raw->http.listen_after_bind()) {
            native_diagnostic::write_line("[zoom-mcp] disabled: MCP server stopped: {}", errno_text(errno));
        }
    });
    if (!thread) {
        close_listener(server);
        return fail("MCP server stopped: {}", thread.error().message);
    }
    server->thread = std::move(*thread);
    return server;
}

// The returned body and the runners it makes hold the application by reference, so it must outlive
// the server.
std::function<void()> start(shell::Application& app) {
    return [&app] {
        ServeOptions options;
        options.server_version = "0.1.0";
        options.make_runner = [&app]() -> std::unique_ptr<ToolRunner> {
            // hand_over refers to the two members declared before it, so their order must stay.
            // The state is dereferenced on construction and must be registered with the
            // application before requests arrive.
            struct Runner final : ToolRunner {
                explicit Runner(shell::Application& a) : state(a.state<ZoomMcpState>()), bridge(a), hand_over(*state, bridge) {}
                ToolResult call(std::string_view tool, const json::Value& arguments) override {
                    return hand_over.call(tool, arguments);
                }
                std::shared_ptr<ZoomMcpState> state;
                AppBridge bridge;
                HandOver hand_over;
            };
            return std::make_unique<Runner>(app);
        };
        auto server = serve(std::move(options));
        if (!server) {
            // A failed start is only logged; the application goes on without the automation
            // server.
            native_diagnostic::write_line("[zoom-mcp] disabled: {}", server.error().message);
            return;
        }
        // Serves until the process ends: never torn down, so exit never waits for the listener.
        new std::shared_ptr<Server>(std::move(*server));
    };
}

namespace {
Status editor_only(std::string_view window) {
    if (window != zoom::kEditorLabel) return fail("Only the zoom editor window can answer automation requests.");
    return {};
}
}  // namespace

Status zoom_mcp_ready(shell::Application& app, std::string_view window, bool ready,
                      const std::optional<std::string>& instance) {
    TRY(editor_only(window));
    if (auto state = app.state<ZoomMcpState>()) state->report_ready(ready, instance);
    return {};
}

Status zoom_mcp_respond(shell::Application& app, std::string_view window, const std::string& request_id,
                        const std::optional<nlohmann::json>& result, const std::optional<std::string>& error) {
    TRY(editor_only(window));
    auto state = app.state<ZoomMcpState>();
    if (!state) return {};
    auto slot = state->take(request_id);
    // An id that no call waits for, such as one that timed out, counts as success for the page.
    if (!slot) return {};
    // An error wins if both are given. With neither, the waiting call receives JSON null as a
    // successful result.
    if (error) slot->deliver(PageAnswer{*error});
    else slot->deliver(PageAnswer{result ? *result : nlohmann::json(nullptr)});
    return {};
}

void on_window_destroyed(shell::Application& app, std::string_view label) {
    if (label != zoom::kEditorLabel) return;
    // Without this, a later call could take the destroyed page for a ready one and send its
    // request to nobody.
    if (auto state = app.state<ZoomMcpState>()) state->reset_ready();
}

}  // namespace quillo::desktop::zoom_mcp
