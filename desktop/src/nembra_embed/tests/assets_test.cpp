/*
 * Checks how model files on disk are located, judged, hashed and cleaned up, using small generated
 * files in a temporary home. The model fixture builds pins whose digests match those contents, so
 * a test writes the files, then a manifest hashed from them, and reaches Ready; altering one thing
 * from there shows which verdict follows. The manifest has to come after the files because it
 * records their sizes and times. The hashing tests interfere from the progress callback, which
 * runs while a file is still being read.
 */
#include "nembra_embed/assets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "quillo/common/sha256.h"
#include "support/temp_home.h"

namespace quillo::nembra_embed::assets {
namespace {

namespace fs = std::filesystem;

// Contents depend on size and name alone, so a test can rebuild them at will: config.json has 11
// characters, so its 26 bytes are all the letter l.
std::string contents_of(const PinnedFile& f) { return std::string(f.size, static_cast<char>('a' + f.name.size() % 26)); }

// Six small files with the pinned names, in pin order.
ModelPins small_pins() {
    ModelPins pins{"0123456789abcdef0123456789abcdef01234567", {}};
    const std::pair<const char*, std::uint64_t> rows[] = {
        {"config.json", 26},          {"tokenizer.json", 199},        {"tokenizer_config.json", 11},
        {"processor_config.json", 13}, {"contextual_head.safetensors", 41}, {"model-00001-of-00001.safetensors", 300},
    };
    for (auto [name, size] : rows) {
        PinnedFile f{name, "", size};
        // Must follow the name and size, since contents_of reads both.
        f.sha256 = sha256::hex(contents_of(f));
        pins.files.push_back(f);
    }
    return pins;
}

void write(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ModelFolder : public test::TempHomeTest {
protected:
    ModelPins pins = small_pins();
    // Reads pins, so it has to be declared after it. The base class is built earlier still, which
    // puts the path under the temporary home.
    fs::path folder = app_model_dir(kAppName, pins);

    void SetUp() override { fs::create_directories(folder); }
    void write_all_files() {
        for (const PinnedFile& f : pins.files) write(folder / f.name, contents_of(f));
    }
    // A manifest as a download writes it, from the files as they are now.
    void write_manifest_of_files(std::string revision = "") {
        Manifest m{revision.empty() ? pins.revision : revision, {}};
        std::atomic<bool> cancel{false};
        // Needs every pinned file in place, because value() throws when hash_file fails. Rewriting
        // a file afterwards can leave its entry out of date.
        for (const PinnedFile& f : pins.files) m.files[f.name] = hash_file(folder / f.name, f.name, cancel).value();
        write(folder / kManifestName, manifest_text(m).value());
    }
};

TEST_F(ModelFolder, AppModelDirFollowsTheDataHome) {
    EXPECT_EQ(folder, temp_home_.data_home() / "Quillo/models/nembra-embed-v2-context-0.6b" / pins.revision);
    // A lookup that finds nothing; the path is then expected to start at the current directory.
    auto no_home = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_EQ(app_model_dir("dravel", pins, no_home), fs::path(".") / "dravel/models/nembra-embed-v2-context-0.6b" / pins.revision);
    // The built-in pins: six files, 2,401,510,640 bytes, a 40-digit revision.
    EXPECT_EQ(pinned_model().files.size(), 6u);
    // A change to the built-in pins has to be carried over to these figures.
    EXPECT_EQ(pinned_model().total_size(), 2'401'510'640u);
    EXPECT_EQ(pinned_model().revision.size(), 40u);
    EXPECT_EQ(pinned_model().files.back().name, "model-00001-of-00001.safetensors");
}

TEST_F(ModelFolder, InspectMissingListsAbsentFilesAndNonEmptyPartials) {
    Missing all;
    for (const PinnedFile& f : pins.files) all.absent.push_back(f.name);
    EXPECT_EQ(inspect(folder, pins), ModelAssetsState(all));

    write(folder / "config.json.partial", "0123456789");
    write(folder / "tokenizer.json.partial", "");
    // The empty partial is expected to count as none, so only config.json with its 10 bytes is
    // listed.
    all.partial = {"config.json"};
    EXPECT_EQ(inspect(folder, pins), ModelAssetsState(all));
    EXPECT_EQ(partial_len(folder, "config.json"), 10u);
    EXPECT_EQ(partial_len(folder, "processor_config.json"), 0u);
}

TEST_F(ModelFolder, InspectVerdicts) {
    write_all_files();
    EXPECT_EQ(inspect(folder, pins), ModelAssetsState(Unverified{}));
    write_manifest_of_files();
    EXPECT_EQ(inspect(folder, pins), ModelAssetsState(Ready{}));

    struct Case {
        const char* what;
        std::function<void()> change;
        ModelAssetsState want;
    };
    const Case cases[] = {
        {"another revision", [&] { write_manifest_of_files("1111111111111111111111111111111111111111"); },
         Unverified{}},
        {"touched file",
         [&] {
             // UTIME_OMIT leaves the access time alone, so only the modification time moves. The
             // bytes still match their pin, yet the recorded time no longer fits, and that is
             // enough to lose Ready.
             struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
             ::utimensat(AT_FDCWD, (folder / "tokenizer.json").c_str(), times, 0);
         },
         Unverified{}},
        {"manifest digest is not the pinned one",
         [&] {
             // Size and time still agree with the file here, which isolates the comparison of the
             // recorded digest with the pinned one.
             Manifest m = parse_manifest(read(folder / kManifestName)).value();
             m.files["config.json"].sha256 = std::string(64, 'f');
             write(folder / kManifestName, manifest_text(m).value());
         },
         Unverified{}},
        {"manifest not JSON", [&] { write(folder / kManifestName, "{"); }, Unverified{}},
        {"a byte too many",
         [&] { write(folder / "tokenizer_config.json", contents_of(*pins.find("tokenizer_config.json")) + "x"); },
         Invalid{"tokenizer_config.json", "It is 12 bytes but should be 11 bytes."}},
        {"absent wins over everything",
         [&] {
             // Five bytes instead of 11 would be Invalid by itself; removing another file as well
             // shows that Missing takes precedence.
             write(folder / "tokenizer_config.json", "short");
             fs::remove(folder / "config.json");
         },
         Missing{{"config.json"}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Changes stay on disk, so each case first restores the files and then rebuilds the
        // manifest from them. The assertion confirms that start, so a different verdict can be put
        // down to the change.
        write_all_files();
        write_manifest_of_files();
        ASSERT_EQ(inspect(folder, pins), ModelAssetsState(Ready{}));
        c.change();
        EXPECT_EQ(inspect(folder, pins), c.want);
    }
}

TEST(ModelManifest, TextAndReading) {
    // tokenizer.json is given first but expected second, so the text is in name order. The time is
    // a string: 1700000000123456789 lies above 2^53 and would lose digits in a reader that stores
    // numbers as doubles.
    Manifest m{"0123456789abcdef0123456789abcdef01234567",
               {{"tokenizer.json", {19, "1700000000123456789", std::string(64, 'b')}},
                {"config.json", {2657, "5", std::string(64, 'a')}}}};
    auto text = manifest_text(m);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n"
              "  \"revision\": \"0123456789abcdef0123456789abcdef01234567\",\n"
              "  \"files\": {\n"
              "    \"config.json\": {\n"
              "      \"size\": 2657,\n"
              "      \"mtime_ns\": \"5\",\n"
              "      \"sha256\": \"" + std::string(64, 'a') + "\"\n"
              "    },\n"
              "    \"tokenizer.json\": {\n"
              "      \"size\": 19,\n"
              "      \"mtime_ns\": \"1700000000123456789\",\n"
              "      \"sha256\": \"" + std::string(64, 'b') + "\"\n"
              "    }\n"
              "  }\n"
              "}");
    auto back = parse_manifest(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->revision, m.revision);
    EXPECT_EQ(back->files, m.files);

    // Unknown keys are tolerated at the top level and inside a file entry, while the loop below
    // expects missing fields, a wrong type and a negative size to be refused.
    EXPECT_TRUE(parse_manifest(R"({"revision":"r","files":{},"extra":1})"));
    EXPECT_TRUE(parse_manifest(R"({"revision":"r","files":{"a":{"size":1,"mtime_ns":"2","sha256":"x","more":[]}}})"));
    for (const char* bad : {R"({"files":{}})", R"({"revision":"r"})", R"({"revision":"r","files":[]})",
                            R"({"revision":"r","files":{"a":{"size":1,"sha256":"x"}}})",
                            R"({"revision":"r","files":{"a":{"size":-1,"mtime_ns":"2","sha256":"x"}}})"})
        EXPECT_FALSE(parse_manifest(bad)) << bad;
}

class HashFile : public test::TempHomeTest {
protected:
    fs::path dir = temp_home_.home();
    std::atomic<bool> cancel{false};
};

TEST_F(HashFile, DigestSizeAndTime) {
    // Three full pieces and 17 bytes over, so the last read is short and the callback is expected
    // four times.
    std::string data(3 * kHashReadBytes + 17, 'q');
    write(dir / "f", data);
    std::uint64_t probes = 0;
    auto e = hash_file(dir / "f", "f", cancel, [&](std::uint64_t) { ++probes; });
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->sha256, sha256::hex(data));
    EXPECT_EQ(e->size, data.size());
    EXPECT_EQ(probes, 4u);  // 1 MiB pieces
    struct stat st {};
    ::stat((dir / "f").c_str(), &st);
    EXPECT_EQ(e->mtime_ns, mtime_ns(st).value());
    // Works the time out by hand as well, so that a mistake inside mtime_ns cannot hide on both
    // sides of the comparison.
    EXPECT_EQ(e->mtime_ns, std::to_string(std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec));
}

TEST_F(HashFile, Refusals) {
    write(dir / "f", "data");
    fs::create_symlink(dir / "f", dir / "link");
    fs::create_directory(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        bool cancelled;
        std::string message;
    };
    // The first path is a readable file, so only the flag can refuse it. The link leads to that
    // same file and still fails, with the system's text for ELOOP, as a no-follow open gives.
    // Messages carry the name passed in, not the path.
    const Case cases[] = {
        {dir / "f", true, "Download cancelled."},
        {dir / "absent", false, "Could not read config.json: No such file or directory."},
        {dir / "link", false, "Could not read config.json: Too many levels of symbolic links."},
        {dir / "sub", false, "config.json is not a regular file."},
        {dir / "fifo", false, "config.json is not a regular file."},  // and no blocking open
    };
    for (const Case& c : cases) {
        cancel = c.cancelled;
        auto e = hash_file(c.path, "config.json", cancel);
        ASSERT_FALSE(e) << c.path;
        EXPECT_EQ(e.error().message, c.message);
    }
    // Cancelled between pieces.
    write(dir / "big", std::string(2 * kHashReadBytes, 'x'));
    cancel = false;
    // The flag goes up after the first of two pieces, so a check at the start alone would miss it.
    auto e = hash_file(dir / "big", "big", cancel, [&](std::uint64_t) { cancel = true; });
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "Download cancelled.");
}

TEST_F(HashFile, ChangesWhileHashingAreCaught) {
    // The rename puts a new file at the path while an open descriptor still reads the old one.
    // chmod leaves bytes, size and modification time as they were, so comparing those would not
    // reveal it. The last two cases change the length.
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"replaced", [](const fs::path& p) {
             write(p.string() + ".new", "other");
             fs::rename(p.string() + ".new", p);
         }},
        {"rewritten in place", [](const fs::path& p) { ::chmod(p.c_str(), 0640); }},  // a new change time
        {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
        {"truncated", [](const fs::path& p) { fs::resize_file(p, 3); }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        fs::path p = dir / "model.bin";
        write(p, std::string(kHashReadBytes + 5, 'z'));
        bool changed = false;
        auto e = hash_file(p, "model.bin", cancel, [&](std::uint64_t) {
            // exchange lets the change happen once, at the first callback, when five bytes are
            // still to be read.
            if (!std::exchange(changed, true)) change(p);
        });
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message, "model.bin changed while it was being verified.");
    }
}

TEST(ModelUnchanged, ComparesIdentityAndTimes) {
    struct stat a {};
    a.st_mode = S_IFREG | 0644;
    a.st_dev = 1;
    a.st_ino = 2;
    a.st_size = 3;
    a.st_mtim = {4, 5};
    struct stat b = a;
    EXPECT_TRUE(unchanged(a, b));
    // Each copy differs from a in one field, so no comparison can be covered by another. Case 4
    // turns the regular file into a directory.
    for (int field = 0; field < 5; ++field) {
        struct stat c = a;
        switch (field) {
            case 0: c.st_ino = 9; break;
            case 1: c.st_dev = 9; break;
            case 2: c.st_size = 9; break;
            case 3: c.st_mtim.tv_nsec = 9; break;
            case 4: c.st_mode = S_IFDIR | 0755; break;
        }
        EXPECT_FALSE(unchanged(a, c)) << field;
    }
    // Times before 1970 have no mtime_ns; two of them count as the same.
    a.st_mtim = {-5, 0};
    b = a;
    EXPECT_FALSE(mtime_ns(a));
    EXPECT_TRUE(unchanged(a, b));
}

TEST_F(ModelFolder, RemoveSupersededModels) {
    fs::path base = temp_home_.data_home();
    auto make = [&](const char* rel) {
        fs::create_directories(base / rel);
        write(base / rel / "x", "1");
    };
    remove_superseded_models();  // nothing there: nothing happens
    make("Quillo/models/qwen3-vl-embedding-2b/rev");
    make("Ostravin/models/qwen3-vl-embedding-2b");
    remove_superseded_models();
    EXPECT_FALSE(fs::exists(base / "Quillo/models/qwen3-vl-embedding-2b"));
    // This tree held nothing but the old model, so its emptied parent folders are expected to go
    // too.
    EXPECT_FALSE(fs::exists(base / "Ostravin"));
    EXPECT_TRUE(fs::exists(folder));  // the current model stays

    // Another model of the sibling keeps its folders.
    make("Ostravin/models/qwen3-vl-embedding-2b");
    // A folder with a file in it now sits beside the old model, so removal has to stop below the
    // shared parent.
    make("Ostravin/models/other");
    remove_superseded_models();
    EXPECT_FALSE(fs::exists(base / "Ostravin/models/qwen3-vl-embedding-2b"));
    EXPECT_TRUE(fs::exists(base / "Ostravin/models/other/x"));
}

}  // namespace
}  // namespace quillo::nembra_embed::assets
