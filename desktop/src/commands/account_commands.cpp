#include "commands/account_commands.h"

#include <exception>

#include "account/access_control.h"
#include "account/desktop_credentials.h"
#include "account/system_proxy.h"
#include "account/vantrel_auth.h"
#include "shell/runtime.h"

namespace quillo::desktop::command_table {

namespace {

// Runs work on the blocking pool and waits for its answer (the work bounds its own waits). A task
// that fails abnormally answers failed(description of the failure).
template <class F, class G>
auto on_blocking_pool(const Call& call, std::string_view what, F work, G failed) -> decltype(work()) {
    using T = typename decltype(work())::value_type;
    return shell::run_blocking<T>(call.app.runtime(), what, std::move(work), std::nullopt,
                                  [&](std::string_view why) { return failed(std::string(why)); });
}

}  // namespace

Status register_account_commands(Table& table) {
    using access_control::AccessCheckRequest;
    TRY(table.on<AccessCheckRequest>("check_access", [](const Call& call, AccessCheckRequest request) {
        return on_blocking_pool(
            call, "check_access",
            [request = std::move(request)]() -> Result<nlohmann::json> {
                auto result = TRY(access_control::check_access(request));
                return nlohmann::json::parse(access_control::to_json(result).dump());
            },
            [](const std::string& why) { return fmt::format("Access check task failed: {}", why); });
    }));
    TRY(table.on<std::string>("migrate_desktop_credential", [](const Call& call, std::string key) {
        return on_blocking_pool(
            call, "migrate_desktop_credential",
            [key = std::move(key)] { return desktop_credentials::migrate_desktop_credential(key); },
            [](const std::string&) { return std::string("Desktop credential migration task failed."); });
    }));
    TRY(table.on<std::string>("clear_desktop_credential", [](const Call& call, std::string reference) {
        return on_blocking_pool(
            call, "clear_desktop_credential",
            [reference = std::move(reference)] { return desktop_credentials::clear_desktop_credential(reference); },
            [](const std::string&) { return std::string("Desktop sign-out task failed."); });
    }));
    TRY(table.on<>("updater_proxy", [](const Call& call) -> Result<std::optional<std::string>> {
        const nlohmann::json& settings = call.app.context().config.plugin_settings;
        std::optional<std::string> first;
        if (settings.is_object() && settings.contains("updater") && settings["updater"].is_object()) {
            const nlohmann::json endpoints = settings["updater"].value("endpoints", nlohmann::json());
            if (endpoints.is_array() && !endpoints.empty() && endpoints[0].is_string())
                first = endpoints[0].get<std::string>();
        }
        if (!first) return fail("The updater has no endpoint configured.");
        return on_blocking_pool(
            call, "updater_proxy",
            [endpoint = *first]() -> Result<std::optional<std::string>> {
                return system_proxy::updater_proxy(endpoint);
            },
            [](const std::string& why) { return fmt::format("Could not read the system proxy: {}", why); });
    }));
    // The attempt waits for the browser on this task (at most the browser wait).
    using vantrel_auth::VantrelSignInRequest;
    TRY(table.on<VantrelSignInRequest>("start_vantrel_sign_in", [](const Call&, VantrelSignInRequest request) -> Answer {
        vantrel_auth::SignInOutcome outcome = [&]() -> vantrel_auth::SignInOutcome {
            try {
                return vantrel_auth::start_vantrel_sign_in(request);
            } catch (const std::exception& e) {
                return std::unexpected(vantrel_auth::VantrelSignInError::failed(
                    fmt::format("Vantrel sign-in task failed: {}", e.what())));
            }
        }();
        if (!outcome)
            return std::unexpected(nlohmann::json::parse(vantrel_auth::to_json(outcome.error()).dump()));
        return nlohmann::json::parse(vantrel_auth::to_json(*outcome).dump());
    }));
    return {};
}

}  // namespace quillo::desktop::command_table
