// The account and the cloud library in the real program with the end-to-end pages, against
// loopback fakes of the identity service and the product web API: "Sign in with Ostravin Labs"
// opens the browser (a stand-in xdg-open that follows the authorization page back to the
// program's callback listener as a browser does), the account's recordings show on the
// Recordings page, and a video made from a real take goes up part by part with its progress in a
// notice, the fake storage receiving every byte.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "quillo/common/sha256.h"
#include "quillo/common/url.h"
#include "support/desktop_session.h"
#include "support/fake_web_api.h"
#include "support/keyring_session.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "support/web_storage.h"
#include "support/window_image.h"
#include "zoom/tests/zoom_take_fixture.h"

namespace quillo::desktop::account_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kPagesApp = fs::path(QUILLO_PAGES_E2E_APP) / "quillo-desktop";
constexpr std::string_view kKey = "qk_e2e_cloud_library_key_0123456789";
constexpr std::string_view kUploadId = "rec_uploaded_video_1";
constexpr int kParts = 4;

std::string host_of(std::string_view origin) { return url::parse(origin)->hostname(); }

std::string recording(std::string_view id, std::string_view title, std::string_view state, bool is_public,
                      std::optional<std::string> thumbnail = std::nullopt) {
    return json{{"recordingId", id},
                {"title", title},
                {"state", state},
                {"isPublic", is_public},
                {"createdAt", "2026-03-01T10:20:30.000Z"},
                {"updatedAt", "2026-03-01T10:21:00.000Z"},
                {"thumbnailUrl", thumbnail ? json(*thumbnail) : json(nullptr)},
                {"finalizationProof", {{"durationSeconds", 83}}}}
        .dump();
}

// The latest report of the main window's account and library, none before the first.
std::optional<json> last_cloud_report(const std::string& err) {
    constexpr std::string_view kNeedle = "Quillo shell: page ready window=main label=cloud:";
    const size_t at = err.rfind(kNeedle);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + kNeedle.size();
    json report = json::parse(err.substr(from, err.find('\n', from) - from), nullptr, false);
    if (!report.is_object()) return std::nullopt;
    return report;
}

// Every report of the main window's account and library after the first `from` bytes of the output.
std::vector<json> cloud_reports_since(const std::string& err, size_t from) {
    constexpr std::string_view kNeedle = "Quillo shell: page ready window=main label=cloud:";
    std::vector<json> out;
    for (size_t at = err.find(kNeedle, from); at != std::string::npos; at = err.find(kNeedle, at + 1)) {
        const size_t begin = at + kNeedle.size();
        json report = json::parse(err.substr(begin, err.find('\n', begin) - begin), nullptr, false);
        if (report.is_object()) out.push_back(std::move(report));
    }
    return out;
}

// The stand-in browser: xdg-open hands the URL to curl in the background and returns at once, as
// openers do; curl follows every redirect (authorization page, callback, result page) with the
// fakes' trust and routes, and leaves the page it ended on in `landed`.
fs::path write_browser(const fs::path& bin, const fs::path& ca, const std::vector<std::string>& connect_to,
                       const fs::path& landed) {
    fs::create_directories(bin);
    std::string routes;
    for (const auto& m : connect_to) routes += fmt::format(" --connect-to '{}'", m);
    const fs::path script = bin / "xdg-open";
    std::ofstream(script) << fmt::format(
        "#!/bin/sh\n"
        "( /usr/bin/curl --silent --show-error --location --max-time 120 --cacert '{0}'{1} "
        "--output /dev/null --write-out '%{{http_code}} %{{url_effective}}' \"$1\" > '{2}.part' 2>&1; "
        "mv '{2}.part' '{2}' ) </dev/null >/dev/null 2>&1 &\n",
        ca.string(), routes, landed.string());
    fs::permissions(script, fs::perms::owner_all);
    return bin;
}

// A take's video as one fragmented MP4: its initialisation segment and then its media segments
// in the manifest's order.
Result<fs::path> take_video(const fs::path& take, const fs::path& out) {
    std::ifstream in(take / "manifest.json");
    const json manifest = json::parse(in, nullptr, false);
    if (!manifest.is_object() || !manifest.contains("segments")) return fail("the take has no readable manifest");
    std::ofstream video(out, std::ios::binary);
    auto append = [&](const std::string& key) -> Status {
        std::ifstream part(take / key, std::ios::binary);
        if (!part) return fail("the take lacks {}", key);
        video << part.rdbuf();
        return {};
    };
    TRY(append(manifest.value("initSegmentKey", "segments/video/init.mp4")));
    for (const auto& s : manifest["segments"]) TRY(append(s["key"].get<std::string>()));
    video.close();
    if (!video) return fail("could not write {}", out.string());
    return out;
}

std::string param(const test::RecordedRequest& r, const std::string& name) {
    auto it = r.query.find(name);
    return it == r.query.end() ? std::string("(none)") : it->second;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the web views' local storage holds on disk (the database and its log), and a text as
// the storage writes it (UTF-16LE).
std::string stored_bytes(const fs::path& database) {
    return read_all(database) + read_all(database.string() + "-wal");
}
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += {c, '\0'};
    return out;
}

void click(const test::VirtualDisplay& d, unsigned long window, const json& control) {
    auto done = d.click(window, control["at"][0].get<int>(), control["at"][1].get<int>());
    ASSERT_TRUE(done) << done.error().message;
}

// Pixels of the box [x, y, width, height] in the window image: how many are dark (text) and how
// many differ from the page's background (a filled control), how many have the accent colour and
// how many the recorded take's.
struct Ink {
    int dark = 0, filled = 0, accent = 0, take = 0, total = 0;
};
Ink ink(const test::WindowImage& shot, const json& box) {
    Ink out;
    if (!box.is_array() || box.size() != 4) return out;
    const auto background = shot.at(4, shot.height - 4);
    const int x0 = std::max(0, box[0].get<int>()), y0 = std::max(0, box[1].get<int>());
    const int x1 = std::min(shot.width, x0 + box[2].get<int>()), y1 = std::min(shot.height, y0 + box[3].get<int>());
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x, ++out.total) {
            const auto p = shot.at(x, y);
            out.dark += (p.r + p.g + p.b) < 3 * 110 ? 1 : 0;
            out.filled += shot.looks_like(x, y, background, 12) ? 0 : 1;
            // The theme's orange accent: filled buttons and progress bars.
            out.accent += p.r > 180 && p.g < 150 && p.b < 120 ? 1 : 0;
            // The recorded take's screen colour (#3a66c4), which its thumbnail shows.
            out.take += std::abs(p.r - 0x3a) < 24 && std::abs(p.g - 0x66) < 24 && std::abs(p.b - 0xc4) < 24 ? 1 : 0;
        }
    }
    return out;
}

// The fakes of one run: the identity service signs the user in at once, the product web API
// trades its token for kKey, lists the recordings (their thumbnails, the take's own, on a plain
// loopback server that the pages may load images from) and takes a video upload in kParts parts,
// each held back a moment so that the progress stays in view.
struct Services {
    std::unique_ptr<test::FakeWebApi> api, idp;
    std::unique_ptr<test::HttpsTestServer> images;
    fs::path ca;
    std::mutex mutex;
    std::vector<std::string> listed;
    std::uint64_t video_bytes = 0;
    std::vector<std::string> received;  // part bodies by number - 1

    Status start(const fs::path& dir, const std::string& thumbnail) {
        images = TRY(test::HttpsTestServer::start_http());
        images->on_get(R"(/thumbnails/rec_cloud_\d\.jpg)", [thumbnail](const httplib::Request&, httplib::Response& res) {
            res.set_content(thumbnail, "image/jpeg");
        });
        api = TRY(test::FakeWebApi::start(host_of(build_settings::product_web_origin)));
        idp = TRY(test::FakeWebApi::start(host_of(build_settings::identity_origin)));
        ca = dir / "test-cas.pem";
        std::ofstream(ca) << api->server().ca_pem() << idp->server().ca_pem();
        const std::string identity(build_settings::identity_origin);
        idp->script("GET", "/.well-known/openid-configuration",
                    {{200, json{{"issuer", identity},
                                {"authorization_endpoint", identity + "/authorize"},
                                {"token_endpoint", identity + "/token"},
                                {"code_challenge_methods_supported", {"S256"}}}
                               .dump()}});
        idp->server().on_get("/authorize", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", fmt::format("{}?code=code_e2e&state={}", req.get_param_value("redirect_uri"),
                                                   req.get_param_value("state")));
        });
        idp->script("POST", "/token", {{200, R"({"access_token":"idt_e2e","token_type":"Bearer"})"}});
        idp->script("GET", "/signed-in", {{200, "<p>Signed in</p>", "text/html"}});
        idp->script("GET", "/sign-in-failed", {{200, "<p>Sign-in failed</p>", "text/html"}});

        api->script("POST", "/api/desktop-auth/exchange",
                    {{200, json{{"accessKey", kKey},
                                {"authenticated", true},
                                {"organizationId", "org_e2e"},
                                {"source", "vantrel"},
                                {"user", {{"email", "ada@example.org"}, {"id", "user_e2e"}, {"name", "Ada Tester"}}}}
                               .dump()}});
        api->script("POST", "/api/auth/access-key/check", {{200, test::FakeWebApi::access_check_body()}});
        listed = {recording("rec_cloud_1", "Quarterly review", "finalized", true, images->url("/thumbnails/rec_cloud_1.jpg")),
                  recording("rec_cloud_2", "Bug walkthrough", "finalized", false, images->url("/thumbnails/rec_cloud_2.jpg")),
                  recording("rec_cloud_3", "Onboarding tour", "finalizing", false)};
        api->server().on_get("/api/recordings", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            std::string items;
            for (const auto& r : listed) items += (items.empty() ? "" : ",") + r;
            res.set_content(fmt::format(R"({{"nextCursor":null,"organization":{{"id":"org_e2e","name":"E2E","slug":"e2e"}},)"
                                        R"("recordings":[{}]}})",
                                        items),
                            "application/json");
        });
        api->server().on_post("/api/recordings/video", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            json parts = json::array();
            const std::uint64_t each = (video_bytes + kParts - 1) / kParts;
            for (int n = 1; n <= kParts; ++n) {
                const std::uint64_t from = each * (n - 1), size = std::min(each, video_bytes - from);
                parts.push_back({{"number", n},
                                 {"bytes", size},
                                 {"url", fmt::format("{}/media/{}/part-{}?signature=sig{}", build_settings::product_web_origin,
                                                     kUploadId, n, n)}});
            }
            res.set_content(json{{"recordingId", kUploadId}, {"upload", {{"bytes", video_bytes}, {"parts", parts}}}}.dump(),
                            "application/json");
        });
        api->server().on_put(R"(/media/rec_uploaded_video_1/part-(\d+))", [this](const httplib::Request& req,
                                                                                  httplib::Response& res) {
            std::this_thread::sleep_for(4s);
            std::lock_guard lock(mutex);
            const size_t n = std::stoul(req.matches[1]);
            if (received.size() < n) received.resize(n);
            received[n - 1] = req.body;
            res.status = 200;
        });
        api->server().on_post(R"(/api/recordings/rec_uploaded_video_1/video-(complete|upload))",
                              [this](const httplib::Request& req, httplib::Response& res) {
                                  if (req.matches[1] == "complete") {
                                      std::lock_guard lock(mutex);
                                      listed.insert(listed.begin(), recording(kUploadId, "Uploaded take", "uploaded", false));
                                  }
                                  res.set_content("{}", "application/json");
                              });
        return {};
    }
    std::string connect_to() const { return api->connect_to() + "," + idp->connect_to(); }
};

TEST(CloudLibraryEndToEnd, SignInFromTheMainWindowListsTheCloudRecordingsAndUploadsATakeWithItsProgress) {
    if (!fs::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    auto& d = **display;
    test::TempHome home;
    const fs::path user = home.home() / "user";

    // A real take, recorded by the capture program.
    auto recorded = zoom::testing::record_take_with_clicks(d, home.home() / "recorder", "#3a66c4");
    if (!recorded && recorded.error().message.find("not built") != std::string::npos)
        GTEST_SKIP() << recorded.error().message;
    ASSERT_TRUE(recorded) << recorded.error().message;

    Services services;
    const std::string thumbnail = read_all(*recorded / "thumbnail.jpg");
    ASSERT_FALSE(thumbnail.empty()) << "the take has no thumbnail";
    ASSERT_TRUE(services.start(home.home(), thumbnail)) << "the fakes did not start";
    auto keyring = test::KeyringSession::start(home.home() / "keyring");
    ASSERT_TRUE(keyring) << keyring.error().message;
    const fs::path landed = home.home() / "browser-landed";
    const fs::path bin = write_browser(home.home() / "bin", services.ca,
                                       {services.api->connect_to(), services.idp->connect_to()}, landed);

    auto session = test::DesktopSession::start(
        d, {.program = kPagesApp,
            .home = user,
            .env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                    {"DBUS_SESSION_BUS_ADDRESS", (*keyring)->bus_address()},
                    {"QUILLO_TEST_API_CA", services.ca.string()},
                    {"QUILLO_TEST_API_CONNECT_TO", services.connect_to()}}});
    ASSERT_TRUE(session) << session.error().message;
    auto& s = **session;
    ASSERT_TRUE(s.wait_for_page("main", 40s));
    auto window = s.window("Quillo", 20s);
    ASSERT_TRUE(window) << window.error().message;

    // The latest report that satisfies want, within limit.
    std::optional<json> report;
    auto wait_report = [&](auto want, std::chrono::milliseconds limit) {
        return test::wait_until(
            [&] {
                s.read_for(50ms);
                report = last_cloud_report(s.err());
                return report && want(*report);
            },
            limit);
    };

    // The window as the screen shows it once drawn(shot) holds (WebKitGTK paints a moment after
    // the page changed, longer on a loaded machine); saved under name either way.
    auto wait_drawn = [&](auto drawn, const std::string& name, std::chrono::milliseconds limit) {
        test::WindowImage shot;
        const bool ok = test::wait_until(
            [&] {
                auto image = s.screenshot(*window);
                if (!image) return false;
                shot = std::move(*image);
                return drawn(shot);
            },
            limit, 200ms);
        EXPECT_TRUE(shot.save_png(test::e2e_screenshot_path(name)));
        return ok;
    };

    // Signed out: the sign-in view with its browser button.
    ASSERT_TRUE(wait_report(
        [](const json& r) { return r["signIn"].is_object() && r["signIn"]["enabled"] == true &&
                                   r["signIn"]["text"] == "Sign in with Ostravin Labs"; },
        60s))
        << "no sign-in view; output:\n" << s.err();
    json sign_in = (*report)["signIn"];
    // The window shows (maximised) only once its page is up, so the box of the page's first layout
    // may have moved since: the latest report's box counts.
    EXPECT_TRUE(wait_drawn(
                    [&](const test::WindowImage& shot) {
                        s.read_for(20ms);
                        if (auto now = last_cloud_report(s.err()); now && (*now)["signIn"].is_object()) sign_in = (*now)["signIn"];
                        return ink(shot, sign_in["box"]).filled * 10 > ink(shot, sign_in["box"]).total * 6;
                    },
                    "cloud-signed-out", 30s))
        << "the sign-in button was never drawn";
    click(d, *window, sign_in);

    // The browser went through the identity service and back; the page is signed in and lists the
    // account's recordings.
    const bool listed = wait_report([](const json& r) { return r["recordings"].is_array() && r["recordings"].size() == 3; }, 60s);
    s.read_for(100ms);
    ASSERT_TRUE(listed) << "the cloud recordings did not show; browser: " << read_all(landed) << "\noutput:\n" << s.err();
    std::vector<std::string> ids, names;
    for (const auto& r : (*report)["recordings"]) {
        ids.push_back(r["id"]);
        names.push_back(r["name"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"rec_cloud_1", "rec_cloud_2", "rec_cloud_3"}));
    EXPECT_EQ(names, (std::vector<std::string>{"Quarterly review", "Bug walkthrough", "Onboarding tour"}));
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(landed); }, 30s, 100ms));
    EXPECT_EQ(read_all(landed), fmt::format("200 {}/signed-in?app=quillo", build_settings::identity_origin));
    const auto authorize = services.idp->requests("GET", "/authorize");
    ASSERT_EQ(authorize.size(), 1u);
    EXPECT_EQ(param(authorize[0], "code_challenge_method"), "S256");
    EXPECT_EQ(param(authorize[0], "redirect_uri"), "http://127.0.0.1:41763/oauth/callback");
    // The pages keep only the reference of the key, which went to the keyring.
    const std::string reference = "native-v1:" + sha256::hex(std::string(kKey));
    fs::path storage;
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto found = test::local_storage_holding(user, "quillo.credential-reference");
            if (found) storage = *found;
            return found && stored_bytes(*found).find(utf16le(reference)) != std::string::npos;
        },
        30s, 200ms))
        << "the credential reference was not stored";
    if (!storage.empty()) {
        const std::string bytes = stored_bytes(storage);
        EXPECT_EQ(bytes.find(utf16le(kKey)), std::string::npos) << "the raw key reached the pages' storage";
        EXPECT_EQ(bytes.find(kKey), std::string::npos) << "the raw key reached the pages' storage";
    }
    const auto lists = services.api->requests("GET", "/api/recordings");
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists[0].header("x-quillo-access-key"), kKey);
    EXPECT_EQ(param(lists[0], "limit"), "30");

    // What the window shows: each card with its title and date, the finished ones with the take's
    // thumbnail, and no sign-in button any more.
    const json cards = (*report)["recordings"];
    const bool drawn = wait_drawn(
        [&](const test::WindowImage& shot) {
            for (const auto& c : cards)
                if (ink(shot, c["box"]).dark < 40) return false;
            const Ink first = ink(shot, cards[0]["box"]), second = ink(shot, cards[1]["box"]), third = ink(shot, cards[2]["box"]);
            return first.take * 4 > first.total && second.take * 4 > second.total && third.take == 0 &&
                   ink(shot, sign_in["box"]).filled * 10 < ink(shot, sign_in["box"]).total;
        },
        "cloud-recordings-listed", 30s);
    EXPECT_TRUE(drawn) << "the Recordings page never showed its cards; cards: " << cards.dump();
    for (const char* id : {"rec_cloud_1", "rec_cloud_2"}) {
        size_t fetched = 0;
        for (const auto& r : services.images->requests()) fetched += r.path == fmt::format("/thumbnails/{}.jpg", id);
        EXPECT_GE(fetched, 1u) << id << "'s thumbnail was never loaded";
    }

    // The take joins the program's own takes only now: at start the end-to-end pages open a take
    // they find in the editor, a window this run does not need.
    const fs::path take = user / ".local/share/Quillo/Recordings/rec_local_take_1";
    fs::create_directories(take.parent_path());
    fs::copy(*recorded, take, fs::copy_options::recursive);
    fs::create_directories(user / "Videos");
    auto video = take_video(take, user / "Videos" / "local-take.mp4");
    ASSERT_TRUE(video) << video.error().message;
    const std::string video_data = read_all(*video);
    ASSERT_GT(video_data.size(), 1000u);
    {
        std::lock_guard lock(services.mutex);
        services.video_bytes = video_data.size();
    }

    // Upload video: the file chooser takes the take's video by its path.
    ASSERT_TRUE(wait_report([](const json& r) { return r["upload"].is_object() && r["upload"]["enabled"] == true; }, 30s))
        << "no Upload video button; output:\n" << s.err();
    click(d, *window, (*report)["upload"]);
    auto chooser = s.window("Choose a video to upload", 30s);
    ASSERT_TRUE(chooser) << chooser.error().message << "\noutput:\n" << s.err();
    for (const std::vector<std::string>& keys :
         std::vector<std::vector<std::string>>{{"windowactivate", "--sync", std::to_string(*chooser)},
                                               {"key", "--clearmodifiers", "ctrl+l"},
                                               {"type", "--delay", "15", video->string()},
                                               {"key", "Return"}}) {
        auto r = d.run_client("xdotool", keys);
        ASSERT_TRUE(r && r->status.success()) << keys[0] << ": " << (r ? r->err : r.error().message);
        std::this_thread::sleep_for(300ms);
    }

    // Part by part, the notice shows how far the upload has come; the screenshot is one taken
    // while the page still showed a percentage both before and after it.
    const auto uploading = [](const json& r) -> std::optional<json> {
        for (const auto& n : r["notices"]) {
            int percent = -1;
            if (std::sscanf(n["text"].get<std::string>().c_str(), "Uploading %d%%", &percent) == 1 && percent > 0 &&
                percent < 100)
                return n;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(wait_report([&](const json& r) { return uploading(r).has_value(); }, 60s))
        << "no upload progress showed; output:\n" << s.err();
    const json progress = *uploading(*report);
    const size_t progress_output = s.err().size();
    const bool progress_drawn = wait_drawn(
        [&](const test::WindowImage& shot) {
            s.read_for(20ms);
            auto now = last_cloud_report(s.err());
            // The notice's text and a bar filled part of the way.
            const Ink notice = ink(shot, progress["box"]);
            return now && uploading(*now) && notice.dark > 40 && notice.accent > 40;
        },
        "cloud-video-uploading", 30s);
    EXPECT_TRUE(progress_drawn) << "the progress notice was not drawn while the upload ran: " << progress.dump();

    // Done: the notice said so (it goes after a few seconds) and the list, reloaded, holds the new
    // recording first.
    const size_t upload_from = progress_output;
    const bool uploaded = wait_report(
        [](const json& r) { return r["recordings"].is_array() && r["recordings"].size() == 4 && r["recordings"][0]["id"] == kUploadId; },
        60s);
    EXPECT_TRUE(uploaded) << "progress was " << progress.dump() << "; output:\n" << s.err();
    bool told = false;
    for (const auto& r : cloud_reports_since(s.err(), upload_from))
        for (const auto& n : r["notices"]) told |= n["text"].get<std::string>().starts_with("Video uploadedProcessing for playback");
    EXPECT_TRUE(told) << "no \"Video uploaded\" notice; output:\n" << s.err().substr(upload_from);
    if (uploaded) {
        // The fourth card is drawn where there was none, and the progress bar has gone.
        const json fourth = (*report)["recordings"][3];
        EXPECT_TRUE(wait_drawn(
            [&](const test::WindowImage& shot) { return ink(shot, fourth["box"]).dark > 40 && ink(shot, progress["box"]).accent < 10; },
            "cloud-video-uploaded", 30s))
            << "the uploaded recording was never drawn";
    }

    std::string joined;
    {
        std::lock_guard lock(services.mutex);
        ASSERT_EQ(services.received.size(), size_t(kParts));
        for (const auto& part : services.received) joined += part;
    }
    EXPECT_EQ(joined.size(), video_data.size());
    EXPECT_TRUE(joined == video_data) << "the storage received other bytes than the video's";
    const auto created = services.api->requests("POST", "/api/recordings/video");
    ASSERT_EQ(created.size(), 1u);
    const json body = json::parse(created[0].body, nullptr, false);
    EXPECT_EQ(body["fileName"], "local-take.mp4");
    EXPECT_EQ(body["contentType"], "video/mp4");
    EXPECT_EQ(body["bytes"], video_data.size());
    EXPECT_EQ(services.api->requests("POST", fmt::format("/api/recordings/{}/video-complete", kUploadId)).size(), 1u);
    EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace quillo::desktop::account_test
