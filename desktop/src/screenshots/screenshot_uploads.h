// Screenshot uploads as the road and its commands see them: the account subsystem's jobs put
// onto the artifacts (uploading, uploaded with the share link, failed and saved for retry) and
// announced to the pages, and the resume thread that takes saved jobs up again.
#pragma once

#include "account/screenshot_upload.h"
#include "screenshots/screenshot_road.h"

namespace quillo::desktop::screenshot {

class AccountScreenshotUploads final : public ScreenshotUploads {
public:
    Result<ScreenshotArtifact> upload(shell::Application& app, ScreenshotArtifactStore& store, ScreenshotAuthStore& auth,
                                      const ScreenshotArtifact& artifact, const std::optional<std::string>& access_key,
                                      const std::optional<std::string>& api_base_url) override;
    bool was_canceled(std::string_view id) override;
    void wake() override;
};

// The resume pass's hands on this application: the stored account and the artifacts.
screenshot_upload::ResumeHost resume_host(shell::Application& app);
// The account's credential resolution and origin check for the auth store, and its upload wake.
ScreenshotAuthServices account_auth_services();

}  // namespace quillo::desktop::screenshot
