// Local search reads its two settings from the application's screenshot settings.
#include <memory>
#include <mutex>

#include "app/services.h"
#include "screenshots/screenshot_settings.h"
#include "search/screenshot_search.h"

namespace quillo::desktop::screenshot_search {

namespace {
std::mutex source_mutex;
// Held weakly, so naming a store here does not keep it alive.
std::weak_ptr<screenshot_settings::ScreenshotSettingsStore> source;
}  // namespace

void read_settings_from(std::shared_ptr<screenshot_settings::ScreenshotSettingsStore> store) {
    std::lock_guard lock(source_mutex);
    source = store;
}

Result<SearchSettings> read_search_settings() {
    std::shared_ptr<screenshot_settings::ScreenshotSettingsStore> store;
    {
        // The lock covers only the copy to a strong pointer; the settings are read after its
        // release, while store keeps the object alive.
        std::lock_guard lock(source_mutex);
        store = source.lock();
    }
    // A store that was never named or is already destroyed gives default settings, not an error.
    if (!store) return SearchSettings{};
    auto settings = TRY(screenshot_settings::read_screenshot_settings(*store));
    return SearchSettings{settings.offline_search_enabled, settings.offline_folder};
}

}  // namespace quillo::desktop::screenshot_search
