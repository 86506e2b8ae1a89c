/*
 * Judges a folder of pinned model files and hashes single files for it. The pins give each file's
 * name, size and digest; the manifest holds entries of the kind hash_file() returns, tying a
 * digest to a size and modification time. inspect() compares pins, manifest and stat results, so a
 * folder can count as ready without its contents being read again. Both sides take the time from
 * mtime_ns(), so stored and fresh values compare as plain text.
 */
#include "nembra_embed/assets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "nembra_embed/model_settings.h"
#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "quillo/common/json.h"
#include "quillo/common/sha256.h"

namespace quillo::nembra_embed::assets {

namespace fs = std::filesystem;

namespace {

// manifest.json holds six short entries; anything far larger is not ours.
constexpr std::size_t kManifestReadLimit = 1024 * 1024;

Result<ManifestEntry> read_entry(const json::Value& v) {
    json::Record r = TRY(v.object("struct ManifestEntry"));
    ManifestEntry e;
    e.size = TRY(r.required<std::uint64_t>("size"));
    e.mtime_ns = TRY(r.required<std::string>("mtime_ns"));
    e.sha256 = TRY(r.required<std::string>("sha256"));
    return e;
}

// An unreadable file, bad JSON and another revision all end as no manifest rather than an error.
// inspect() can then vouch for no pinned file and at best answers Unverified.
std::optional<Manifest> read_manifest(const fs::path& folder, const ModelPins& pins) {
    auto text = files::read_file(folder / kManifestName, kManifestReadLimit);
    if (!text) return std::nullopt;
    auto manifest = parse_manifest(*text);
    if (!manifest || manifest->revision != pins.revision) return std::nullopt;
    return std::move(*manifest);
}

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

// The built-in pins add up to 2,401,510,640 bytes, more than a signed 32-bit integer holds, hence
// the 64-bit sum.
std::uint64_t ModelPins::total_size() const {
    std::uint64_t total = 0;
    for (const PinnedFile& f : files) total += f.size;
    return total;
}

// One placeholder among the revision and the digests is enough to make the whole set unconfigured.
bool ModelPins::configured() const {
    auto placeholder = [](std::string_view hex) { return hex.find_first_not_of('0') == std::string_view::npos; };
    if (placeholder(revision)) return false;
    for (const PinnedFile& f : files)
        if (placeholder(f.sha256)) return false;
    return true;
}

const PinnedFile* ModelPins::find(std::string_view name) const {
    for (const PinnedFile& f : files)
        if (f.name == name) return &f;
    return nullptr;
}

namespace {
// A function-local static is built on first use, so a static initialiser in another source file
// can set the pins whatever the initialisation order.
std::optional<ModelPins>& test_pins() {
    static std::optional<ModelPins> pins;
    return pins;
}
}  // namespace

void use_pins_for_testing(ModelPins pins) { test_pins() = std::move(pins); }

// Test pins win on each call, even after the built-in ones were built. The reference points into
// static storage, so it outlives the caller.
const ModelPins& pinned_model() {
    if (const auto& test = test_pins()) return *test;
    static const ModelPins pins{
        std::string(model_settings::revision),
        {
            {"config.json", std::string(model_settings::sha256_config), 2'657},
            {"tokenizer.json", std::string(model_settings::sha256_tokenizer), 19'989'896},
            {"tokenizer_config.json", std::string(model_settings::sha256_tokenizer_config), 1'195},
            {"processor_config.json", std::string(model_settings::sha256_processor_config), 1'300},
            {"contextual_head.safetensors", std::string(model_settings::sha256_contextual_head), 4'194'408},
            {"model-00001-of-00001.safetensors", std::string(model_settings::sha256_weights), 2'377'321'184},
        },
    };
    return pins;
}

// The revision is the last path component, so changing the pin leads to a new folder instead of
// mixing files of two revisions.
fs::path app_model_dir(std::string_view app_name, const ModelPins& pins, const paths::EnvLookup& env) {
    auto base = paths::app_model_base(env);
    fs::path root = base ? *base : fs::path(".");
    return root / app_name / "models" / kModelId / pins.revision;
}

Result<Manifest> parse_manifest(std::string_view text) {
    json::Value doc = TRY(json::parse(text));
    json::Record r = TRY(doc.object("struct Manifest"));
    Manifest m;
    m.revision = TRY(r.required<std::string>("revision"));
    const json::Value* files = TRY(r.value("files"));
    if (!files->is_object()) return fail(files->invalid_type("a map"));
    for (const json::Member& member : files->members()) m.files[member.key] = TRY(read_entry(member.value));
    return m;
}

// The map yields names in byte order and ordered_json keeps insertion order, so equal manifests
// give identical text.
Result<std::string> manifest_text(const Manifest& manifest) {
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [name, e] : manifest.files)
        files[name] = nlohmann::ordered_json{{"size", e.size}, {"mtime_ns", e.mtime_ns}, {"sha256", e.sha256}};
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["revision"] = manifest.revision;
    root["files"] = std::move(files);
    return json::write_pretty(root, json::NonFinite::refuse);
}

// Digits are produced by hand because the standard library has no text conversion for a 128-bit
// integer. 1 second and 5 nanoseconds give "1000000005"; the do-while makes the epoch itself "0"
// rather than an empty string.
std::optional<std::string> mtime_ns(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                           static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ns % 10)));
        ns /= 10;
    } while (ns != 0);
    return digits;
}

bool unchanged(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
           a.st_size == b.st_size && mtime_ns(a) == mtime_ns(b);
}

std::uint64_t partial_len(const fs::path& folder, std::string_view name) {
    struct stat st {};
    fs::path path = folder / (std::string(name) + std::string(kPartialSuffix));
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

Status check_cancelled(const std::atomic<bool>& cancel) {
    if (cancel.load()) return fail(std::string(kCancelled));
    return {};
}

// Every pin is visited before the verdict, so the absent list is complete. The order of the
// returns ranks the verdicts: Missing, then Invalid, then Unverified or Ready.
ModelAssetsState inspect(const fs::path& folder, const ModelPins& pins) {
    std::optional<Manifest> manifest = read_manifest(folder, pins);
    Missing missing;
    std::optional<Invalid> invalid;
    bool all_vouched = true;
    for (const PinnedFile& pin : pins.files) {
        struct stat st {};
        if (::stat((folder / pin.name).c_str(), &st) != 0) {
            missing.absent.push_back(pin.name);
            if (partial_len(folder, pin.name) > 0) missing.partial.push_back(pin.name);
            continue;
        }
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (size != pin.size) {
            // Only the first wrong size in pin order is reported.
            if (!invalid)
                invalid = Invalid{pin.name, fmt::format("It is {} bytes but should be {} bytes.", size, pin.size)};
            continue;
        }
        bool vouched = false;
        if (manifest) {
            auto it = manifest->files.find(pin.name);
            auto now = mtime_ns(st);
            // The manifest's digest is compared with the pin, not with the file. Size and time
            // must also match the current metadata, so a file rewritten after hashing loses its
            // voucher and the folder becomes Unverified.
            vouched = it != manifest->files.end() && it->second.size == size && it->second.sha256 == pin.sha256 &&
                      now && it->second.mtime_ns == *now;
        }
        all_vouched = all_vouched && vouched;
    }
    if (!missing.absent.empty()) return missing;
    if (invalid) return *invalid;
    if (all_vouched) return Ready{};
    return Unverified{};
}

void remove_superseded_models(const paths::EnvLookup& env) {
    // Unlike app_model_dir(), this does not fall back to "."; without a data home nothing under
    // the working directory may be deleted.
    auto base = paths::app_model_base(env);
    if (!base) return;
    std::error_code ec;
    // Only the old model's own folder is removed with its contents; other folders under models
    // stay.
    fs::remove_all(*base / "Quillo/models/qwen3-vl-embedding-2b", ec);
    fs::remove_all(*base / "Ostravin/models/qwen3-vl-embedding-2b", ec);
    // remove() refuses a folder that is not empty, which is the rule for these two.
    fs::remove(*base / "Ostravin/models", ec);
    // This must follow the removal of models inside it: if that folder was kept, this one is not
    // empty and stays too.
    fs::remove(*base / "Ostravin", ec);
}

Result<ManifestEntry> hash_file(const fs::path& path, std::string_view name, const std::atomic<bool>& cancel,
                                const HashProbe& probe) {
    TRY(check_cancelled(cancel));
    // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps the open from hanging on a
    // FIFO, which the regular-file test below then refuses.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail("Could not read {}: {}.", name, os_error(errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return fail("Could not read {}: {}.", name, os_error(errno));
    if (!S_ISREG(opened.st_mode)) return fail("{} is not a regular file.", name);
    std::optional<std::string> opened_mtime = mtime_ns(opened);
    if (!opened_mtime) return fail("Could not read the modification time of {}.", name);

    sha256::Hasher hasher;
    std::vector<std::uint8_t> buffer(kHashReadBytes, 0);
    std::uint64_t count = 0;
    for (;;) {
        // Checked before each read of at most 1 MiB, so cancelling the 2.4 GB weights file does
        // not wait for the remaining reads.
        TRY(check_cancelled(cancel));
        auto n = read_some(fd.get(), buffer.data(), buffer.size());
        if (!n) return fail("Could not read {}: {}.", name, n.error().message);
        if (*n == 0) break;
        hasher.update(std::span<const std::uint8_t>(buffer.data(), *n));
        count += *n;
        if (probe) probe(count);
    }
    TRY(check_cancelled(cancel));
    struct stat now {};
    // lstat looks the path up again without following a link, so a file replaced by another or by
    // a link during the read is noticed, not just one edited in place.
    if (::lstat(path.c_str(), &now) != 0) return fail("Could not read {}: {}.", name, os_error(errno));
    // The change time catches an edit whose modification time was set back afterwards. The byte
    // count catches a read that ended short of, or beyond, the size seen at opening.
    bool same = unchanged(opened, now) && opened.st_ctim.tv_sec == now.st_ctim.tv_sec &&
                opened.st_ctim.tv_nsec == now.st_ctim.tv_nsec &&
                count == static_cast<std::uint64_t>(opened.st_size);
    if (!same) return fail("{} changed while it was being verified.", name);
    return ManifestEntry{static_cast<std::uint64_t>(opened.st_size), *opened_mtime, hasher.finish_hex()};
}

}  // namespace quillo::nembra_embed::assets
