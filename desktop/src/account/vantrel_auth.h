// Sign-in with the identity service: discovery, PKCE (S256), the browser at the authorization
// page, the loopback callback, the token request and the desktop key exchange. The page gets a
// credential reference; the key stays in the Secret Service. A newer attempt replaces an older one.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "account/vantrel_auth_callback.h"
#include "account/vantrel_auth_records.h"
#include "account/vantrel_auth_requests.h"

namespace quillo::desktop::vantrel_auth {

struct SignInOptions {
    // Opens a URL in the user's browser; xdg-open by default.
    std::function<Status(const std::string& url)> open_url;
    std::chrono::milliseconds browser_wait = kBrowserWait;
};

// The command's body. Blocks until the browser came back and the exchanges ended.
SignInOutcome start_vantrel_sign_in(const VantrelSignInRequest& request, const SignInOptions& options = {});

Result<std::string> authorize_url(const VantrelDiscovery& discovery, std::string_view code_challenge,
                                  std::string_view state);
VantrelSignInError listener_bind_error(const CallbackListener::BindError& error);
// xdg-open URL; its failure as an error.
Status open_in_browser(const std::string& url);

}  // namespace quillo::desktop::vantrel_auth
