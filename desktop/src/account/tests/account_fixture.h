// The account tests' world: a private HOME, no proxy from the developer's environment or GNOME
// settings, and the product host routed to a loopback fake of the web API through curl.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "account/api_transport.h"
#include "account/system_proxy.h"
#include "quillo/build_settings.h"
#include "quillo/common/url.h"
#include "support/fake_web_api.h"
#include "support/program_runner.h"
#include "support/temp_home.h"

namespace quillo::desktop::account_test {

// The head of a PNG (signature and an IHDR of width by 5 pixels) padded with letters to size
// bytes: all that the upload jobs read of an image.
inline std::string png_bytes(std::size_t size, std::uint8_t width = 7) {
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\0\0\0\0\x05", 24);
    s[19] = static_cast<char>(width);
    for (std::size_t i = s.size(); i < size; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

inline std::string product_origin() { return std::string(build_settings::product_web_origin); }
inline std::string product_host() { return url::parse(build_settings::product_web_origin)->hostname(); }

// In-memory GNOME settings, so no test reads or changes the developer's. Must run before any
// GSettings use in the process.
inline void use_memory_settings() {
    static const bool once = [] {
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        return true;
    }();
    (void)once;
}

class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY"})
            home_.set_env(name, std::nullopt);
        use_memory_settings();
        system_proxy::forget_cached_answers();
        system_proxy::set_pac_program(test::app_program(system_proxy::kPacProgramName));
        auto api = test::FakeWebApi::start(product_host());
        ASSERT_TRUE(api) << api.error().message;
        api_ = std::move(*api);
        api_transport::set_test_route(api_transport::TestRoute{api_->ca_file().string(), {api_->connect_to()}});
    }
    void TearDown() override {
        api_transport::set_test_route(std::nullopt);
        system_proxy::forget_cached_answers();
    }

    test::FakeWebApi& api() { return *api_; }

    test::TempHome home_;
    std::unique_ptr<test::FakeWebApi> api_;
};

}  // namespace quillo::desktop::account_test
