// Show in folder: the file manager's ShowItems on a private session bus (a fake FileManager1
// service records what it was asked), and the URL opener on the folder when no file manager answers.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "screenshots/screenshot_road.h"
#include "screenshots/tests/road_test_app.h"
#include "support/session_bus.h"
#include "support/text_png.h"
#include "support/wait.h"

namespace quillo::desktop::screenshot_test {
namespace {

// Runs the reveal_screenshot_file command on a private session bus and checks who is asked to show
// the file. The fixture builds the app, starts the bus and puts a note-taking xdg-open script
// first on PATH. One test lets FakeFileManager own the file manager's bus name and compares the
// URIs it recorded; the other leaves the name unowned and swaps opener scripts case by case. The
// fake serves from its own thread and shares its state, loop pointer and recorded calls with the
// test thread under one mutex.
constexpr const char* kFileManagerXml = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// org.freedesktop.FileManager1 on the bus, served from a thread of its own.
class FakeFileManager {
public:
    // Returns once the thread has taken the bus name or given up, waiting ten seconds at most.
    // Without the wait a test could send its command before anyone owns the name and see the
    // fallback instead.
    explicit FakeFileManager(std::string address) : address_(std::move(address)) {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 10s, [&] { return state_ != State::starting; });
    }
    // Ends the serving thread and joins it. The loop pointer is read under the mutex that serve()
    // takes to clear it before the unref, so a quit is never queued for a freed loop. When the
    // fake failed to start, the pointer is null and the thread ends without a quit.
    ~FakeFileManager() {
        {
            std::lock_guard lock(m_);
            // The quit is queued on the loop's context instead of called directly: a direct quit
            // that came before g_main_loop_run would be lost, since run marks the loop as running
            // again.
            if (loop_) g_main_context_invoke(context_, [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            }, loop_);
        }
        thread_.join();
    }
    bool ready() {
        std::lock_guard lock(m_);
        return state_ == State::serving;
    }
    // Hands out a copy made under the lock, because on_call may append from the serving thread.
    std::vector<std::vector<std::string>> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }

private:
    enum class State { starting, serving, failed };

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        if (std::string_view(method) == "ShowItems") {
            GVariantIter* items = nullptr;
            const gchar* startup = nullptr;
            // The strings are borrowed from params, so only the iterator is freed, and each URI is
            // copied into a std::string.
            g_variant_get(params, "(as&s)", &items, &startup);
            std::vector<std::string> uris;
            const gchar* uri = nullptr;
            while (g_variant_iter_next(items, "&s", &uri)) uris.emplace_back(uri);
            g_variant_iter_free(items);
            // The call is recorded before the reply goes out, so a caller that waits for the reply
            // finds it in calls() afterwards.
            std::lock_guard lock(fm->m_);
            fm->calls_.push_back(std::move(uris));
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Connects, registers the object, asks for the name, publishes the outcome and then runs the
    // loop until the destructor quits it. The object is registered before the name is requested,
    // so nobody can reach the name while nothing answers behind it.
    void serve() {
        context_ = g_main_context_new();
        // GDBus delivers method calls on the context that was the thread's default at
        // registration. Without this push on_call would be queued on the global context, which
        // this thread does not run.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // Both flags are needed to talk to a bus: one to authenticate as a client, the other to
        // say Hello and get a unique name.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kFileManagerXml, &error) : nullptr;
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        bool ok = node && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                            &vtable, this, nullptr, &error) != 0;
        if (ok) {
            GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "RequestName",
                                                          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            ok = owned != nullptr;
            if (owned) g_variant_unref(owned);
        }
        g_clear_error(&error);
        GMainLoop* loop = g_main_loop_new(context_, FALSE);
        {
            // State and loop are published together, so whoever sees the fake serving also finds a
            // loop to quit.
            std::lock_guard lock(m_);
            state_ = ok ? State::serving : State::failed;
            if (ok) loop_ = loop;
        }
        cv_.notify_all();
        if (ok) g_main_loop_run(loop);
        {
            std::lock_guard lock(m_);
            loop_ = nullptr;
        }
        g_main_loop_unref(loop);
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::string address_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    State state_ = State::starting;
    // Written by the serving thread without the lock. The destructor reads it only after finding
    // loop_ set under the mutex, and by then it is in place.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<std::vector<std::string>> calls_;
};

class Reveal : public test::TempHomeTest {
protected:
    RoadApp road;
    std::unique_ptr<test::SessionBus> bus;
    fs::path opened = temp_home_.home() / "xdg-open.args";
    fs::path saved = temp_home_.home() / "Saved";

    void SetUp() override {
        road.build();
        auto started = test::SessionBus::start(process::Environment::exact(
            {{"PATH", "/usr/bin:/bin"}, {"HOME", temp_home_.home().string()}}));
        ASSERT_TRUE(started) << started.error().message;
        bus = std::move(*started);
        temp_home_.set_env("DBUS_SESSION_BUS_ADDRESS", bus->address());
        // The URL opener is a script that notes what it was asked to open.
        const fs::path bin = temp_home_.home() / "bin";
        fs::create_directories(bin);
        // The script writes one argument per line, and its output file exists only if the script
        // ran, which is how a test tells that the folder was not opened.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened.string() << "'\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        temp_home_.set_env("PATH", bin.string() + ":/usr/bin:/bin");
    }

    // A stored artifact saved offline under a name that needs escaping in a URI.
    std::string saved_artifact() {
        fs::create_directories(saved);
        const fs::path file = saved / "My shot #1.png";
        EXPECT_TRUE(test::write_text_png(file, {"x"}, 20, 20));
        screenshot_artifacts::NewScreenshotArtifact n;
        n.artifact_id = "sht_abcdefghijklmnop";
        n.file_name = "My shot #1.png";
        n.temp_path = temp_home_.home() / "sht_abcdefghijklmnop.png";
        n.saved_path = file.string();
        return road.store()->insert(std::move(n)).value().artifact_id;
    }
};

TEST_F(Reveal, TheFileManagerIsAskedToShowTheFilesUri) {
    FakeFileManager fm(bus->address());
    ASSERT_TRUE(fm.ready());
    const std::string id = saved_artifact();
    // The leading space checks that the command trims the id before looking it up.
    auto r = road.call("reveal_screenshot_file", {{"artifactId", " " + id}});
    ASSERT_TRUE(r) << error_of(r);
    // In "My shot #1.png" each space becomes %20 and the # becomes %23, giving
    // My%20shot%20%231.png. A bare # would start a fragment and cut the file name short.
    const std::vector<std::vector<std::string>> expected{{"file://" + saved.string() + "/My%20shot%20%231.png"}};
    EXPECT_EQ(fm.calls(), expected);
    EXPECT_FALSE(fs::exists(opened)) << "the folder is not opened as well";
}

// Without a file manager the folder goes to the desktop's URL opener, then to GIO's default
// handler; each is a script here that notes its arguments, or fails, or is not installed.
TEST_F(Reveal, WithoutAFileManagerTheFolderIsOpened) {
    const std::string id = saved_artifact();
    const fs::path bin = temp_home_.home() / "bin";
    // $0 is noted as well, so the output tells which script ran. When xdg-open notes itself and
    // exits with 3, gio then overwrites that note, leaving gio's path, the word open and the
    // folder.
    const std::string notes = "printf '%s\\n' \"$0\" \"$@\" > '" + opened.string() + "'\n";
    const std::string works = "#!/bin/sh\n" + notes, fails = "#!/bin/sh\n" + notes + "exit 3\n";
    struct Case {
        const char* name;
        std::optional<std::string> xdg_open, gio;
        std::string error;  // none: shown, by the last opener that noted its arguments
        std::string noted;
    } cases[] = {
        {"the URL opener", works, works, "", (bin / "xdg-open").string() + "\n" + saved.string() + "\n"},
        {"GIO after a failed URL opener", fails, works, "", (bin / "gio").string() + "\nopen\n" + saved.string() + "\n"},
        {"GIO without a URL opener", std::nullopt, works, "", (bin / "gio").string() + "\nopen\n" + saved.string() + "\n"},
        {"both fail", fails, fails, "Could not reveal screenshot in folder.", ""},
        {"neither installed", std::nullopt, std::nullopt, "Could not reveal screenshot in folder: ", ""},
    };
    // Only the scripts: the machine's own openers stay out of reach.
    temp_home_.set_env("PATH", bin.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A note left by the case before would otherwise pass for this one's.
        fs::remove(opened);
        // Both scripts are removed and written anew for each case; an empty optional leaves that
        // program uninstalled.
        for (auto [name, script] : {std::pair{"xdg-open", c.xdg_open}, std::pair{"gio", c.gio}}) {
            fs::remove(bin / name);
            if (!script) continue;
            std::ofstream(bin / name) << *script;
            fs::permissions(bin / name, fs::perms::owner_all);
        }
        auto r = road.call("reveal_screenshot_file", {{"artifactId", id}});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << error_of(r);
            EXPECT_EQ(read_bytes(opened), c.noted);
        } else {
            EXPECT_TRUE(error_of(r).starts_with(c.error)) << error_of(r);
        }
    }
    // A well-formed id that no artifact carries gets the lookup error, not the one about
    // revealing.
    EXPECT_EQ(error_of(road.call("reveal_screenshot_file", {{"artifactId", "sht_zzzzzzzzzzzzzzzz"}})),
              "Screenshot artifact was not found.");
}

}  // namespace
}  // namespace quillo::desktop::screenshot_test
