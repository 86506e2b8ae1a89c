// A private HOME for one test: the XDG folders point inside it, and the old environment comes back
// when it goes away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillo::test {

class TempHome {
public:
    // Creates a fresh folder under $TMPDIR (or /tmp) and sets HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
    // XDG_STATE_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR (mode 0700) inside it. Aborts the test
    // program when the folder cannot be made: nothing a test does afterwards would be meaningful.
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path data_home() const { return home_ / ".local/share"; }
    std::filesystem::path cache_home() const { return home_ / ".cache"; }
    std::filesystem::path state_home() const { return home_ / ".local/state"; }
    std::filesystem::path config_home() const { return home_ / ".config"; }
    std::filesystem::path runtime_dir() const { return home_ / "runtime"; }

    // Sets or unsets a variable for the lifetime of this object; the first value seen is what the
    // destructor restores.
    void set_env(const std::string& name, const std::optional<std::string>& value);

private:
    void remember(const std::string& name);

    std::filesystem::path home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Fixture base: every test of a suite derived from it runs with its own TempHome.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome temp_home_;
};

}  // namespace quillo::test
