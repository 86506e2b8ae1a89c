/*
 * Offers the updater to the app's pages as operations. A check runs in a blocking job, stores what
 * it found under a new id and answers with that id; an install names the id and runs in a second
 * job, which sends progress events to the calling window. The plugin and its jobs share one Shared
 * object. initialize must run first, since it fills the settings and the install folder that the
 * jobs read.
 */
#include "app/updater_plugin.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "quillo/common/diagnostic.h"
#include "app/updater.h"
#ifdef QUILLO_ACCOUNT_TEST_ROUTES
#include <cstdlib>

#include "account/api_transport.h"
#include "quillo/common/test_hooks.h"
#endif

namespace quillo::desktop::updater {

namespace {

using nlohmann::json;

// Keeps the proxy of the check with the update it found, so the download takes the same route and
// the page has to hand back only the id.
struct Handle {
    Update update;
    std::optional<std::string> proxy;
};

// Held by shared_ptr in the plugin and in each job, so a job that outlives the plugin still has
// its state. The mutex guards handles and next_rid. settings and install_dir are written in
// initialize and only read afterwards, so the jobs read them without the lock.
struct Shared {
    std::mutex mutex;
    std::map<std::uint64_t, Handle> handles;
    std::uint64_t next_rid = 1;
    Settings settings;
    std::optional<std::filesystem::path> install_dir;
    std::atomic<bool> cancel{false};
};

std::optional<std::uint64_t> rid_arg(const json& args) {
    // The order matters: indexing a const json object with a missing key is not allowed, so
    // contains comes first. Values such as -1, 1.5 or "1" give nothing.
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) return std::nullopt;
    return args["rid"].get<std::uint64_t>();
}

class UpdaterPlugin final : public shell::Plugin {
public:
    explicit UpdaterPlugin(PluginOptions options) : options_(std::move(options)) {}

    std::string_view name() const override { return "updater"; }

    Result<shell::PluginOutcome> initialize(shell::Application& app) override {
        const json& cfg = app.context().config.plugin_settings;
        auto& s = shared_->settings;
        // Entries that are missing or of another type are passed over and leave the defaults. With
        // no endpoint left the plugin still loads, and a check then answers with the error for it.
        if (cfg.contains("updater") && cfg["updater"].is_object()) {
            const json& u = cfg["updater"];
            if (u.contains("endpoints") && u["endpoints"].is_array()) {
                for (const auto& e : u["endpoints"]) {
                    if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
                }
            }
            if (u.contains("pubkey") && u["pubkey"].is_string()) s.public_key = u["pubkey"].get<std::string>();
        }
        s.current_version = app.context().config.package.version;
#ifdef QUILLO_ACCOUNT_TEST_ROUTES
        // Test builds: end-to-end runs reach a loopback update server on the product host and
        // sign their packages with a key of their own. Release builds only know the built-in key.
        if (auto route = api_transport::test_route()) {
            s.ca_file = route->ca_file;
            s.connect_to = route->connect_to;
        }
        if (const char* key = std::getenv("QUILLO_TEST_UPDATE_PUBLIC_KEY"); key && *key && test_hooks::allowed()) s.public_key = key;
#endif
        // A folder given in the options wins over the detected one. If neither is known,
        // install_dir stays empty: checks work, and an install answers with an error.
        if (options_.install_dir) shared_->install_dir = options_.install_dir;
        else if (auto dir = running_install_dir()) shared_->install_dir = *dir;
        // Only a per-user install is ours to tidy. Done here, before any update can start, so it
        // never meets one in progress (a handful of files).
        if (shared_->install_dir && !managed_by_package_manager(*shared_->install_dir)) {
            remove_leftovers(*shared_->install_dir);
        }
        return shell::PluginOutcome{};
    }

    // A running install sees this at its next poll. The flag is not cleared again, so an install
    // that starts later stops as well.
    void cleanup(shell::Application&) override { shared_->cancel.store(true); }

    // True means the operation was taken, even if the reply is an error or comes later from a job.
    // False means it was not, and then reply has not been called.
    bool handle_operation(shell::Application& app, std::string_view op, const shell::PageCall& call,
                          shell::CommandReply& reply) override {
        if (op == "updater.check") {
            std::optional<std::string> proxy;
            if (call.args.is_object() && call.args.contains("proxy") && call.args["proxy"].is_string()) {
                proxy = call.args["proxy"].get<std::string>();
            }
            // The job may run after this call has returned, so it takes copies of the proxy and
            // the reply and its own share of the state.
            app.runtime().spawn_blocking("updater check", [shared = shared_, proxy, reply]() {
                auto found = check(shared->settings, proxy);
                if (!found) return reply(std::unexpected(json(found.error().message)));
                if (!*found) return reply(json(nullptr));
                const Update& u = **found;
                // Locked only after the network work, so other operations do not wait for it. Ids
                // count up from 1 and are not used again, so a closed one cannot come to mean
                // another update.
                std::lock_guard lock(shared->mutex);
                std::uint64_t rid = shared->next_rid++;
                json answer = {{"rid", rid},
                               {"currentVersion", u.current_version},
                               {"version", u.manifest.version.text},
                               {"date", u.manifest.date.empty() ? json(nullptr) : json(u.manifest.date)},
                               {"body", u.manifest.notes}};
                // Stored before the reply goes out, so the page can use the id as soon as it has
                // it.
                shared->handles.emplace(rid, Handle{u, proxy});
                reply(std::move(answer));
            });
            return true;
        }
        if (op == "updater.download_and_install") {
            auto rid = rid_arg(call.args);
            std::optional<Handle> handle;
            if (rid) {
                std::lock_guard lock(shared_->mutex);
                // The entry is copied under the lock; resources.close may then erase it without
                // touching the install that runs.
                if (auto it = shared_->handles.find(*rid); it != shared_->handles.end()) handle = it->second;
            }
            if (!handle) {
                reply(std::unexpected(json("The update is no longer available.")));
                return true;
            }
            const std::string window = call.origin.window_label;
            app.runtime().spawn_blocking("updater install", [&app, shared = shared_, h = *handle, window, reply]() {
                if (!shared->install_dir) return reply(std::unexpected(json("Could not find the running program.")));
                auto last = std::chrono::steady_clock::time_point{};
                auto progress = [&](const Progress& p) {
                    auto now = std::chrono::steady_clock::now();
                    // At most one event in 200 ms, except that the report with received equal to
                    // total goes through. Of reports at 0, 120 and 250 ms, the one at 120 is
                    // dropped.
                    if (now - last < std::chrono::milliseconds(200) && (!p.total || p.received < *p.total)) return;
                    last = now;
                    app.emit_to(window, kProgressEvent,
                                {{"received", p.received}, {"total", p.total ? json(*p.total) : json(nullptr)}});
                };
                auto s = download_and_install(shared->settings, h.update, *shared->install_dir, h.proxy, progress,
                                              &shared->cancel);
                if (!s) {
                    native_diagnostic::write_line("Quillo updater: could not install v{}: {}", h.update.manifest.version.text,
                                                  s.error().message);
                    return reply(std::unexpected(json(s.error().message)));
                }
                native_diagnostic::write_line("Quillo updater: v{} installed in {}", h.update.manifest.version.text,
                                              shared->install_dir->string());
                // Set only after a successful swap. The running program now lies in the folder
                // that was moved aside, so a restart has to be pointed at the install folder by
                // name.
                app.set_restart_program(*shared->install_dir / "quillo-desktop");
                reply(json(nullptr));
            });
            return true;
        }
        if (op == "resources.close") {
            auto rid = rid_arg(call.args);
            // The operation's name is not the updater's own, so an id that is missing or not held
            // here is left unclaimed, without a reply.
            if (!rid) return false;
            std::lock_guard lock(shared_->mutex);
            if (shared_->handles.erase(*rid) == 0) return false;
            reply(json(nullptr));
            return true;
        }
        return false;
    }

private:
    PluginOptions options_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(PluginOptions options) { return std::make_unique<UpdaterPlugin>(std::move(options)); }

}  // namespace quillo::desktop::updater
