/*
 * Produces what an updater reads: keys and signatures from the minisign program, a tar package,
 * and a JSON manifest that ties a version to its URL and signature. External programs do the
 * signing and packing through one helper, which turns a failed launch or a bad exit into an error.
 */
#include "support/update_publisher.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillo/common/base64.h"
#include "quillo/common/process.h"

namespace quillo::test {

namespace fs = std::filesystem;

namespace {

Status run_tool(std::string program, std::vector<std::string> args) {
    process::SpawnOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    process::CommunicateOptions limits;
    limits.time_limit = std::chrono::seconds(60);
    auto r = process::run(o, {}, limits);
    if (!r) return fail("{}: {}", o.program, r.error().message);
    // The tool ran but reported failure, so its error output and then its standard output go into
    // the message.
    if (!r->status.success()) return fail("{} failed: {}{}", o.program, r->err, r->out);
    return {};
}

}  // namespace

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened reads as an empty string, just as an empty file does.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string MinisignKey::public_base64() const { return base64::encode(read_file(public_file)); }

Result<MinisignKey> make_minisign_key(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    MinisignKey k{dir / fmt::format("{}.pub", name), dir / fmt::format("{}.key", name)};
    TRY(run_tool("minisign", {"-G", "-W", "-p", k.public_file.string(), "-s", k.secret_file.string()}));
    return k;
}

Result<std::string> minisign_signature(const MinisignKey& key, const fs::path& file, std::string_view trusted_comment) {
    const fs::path sig = fs::path(file.string() + ".minisig");
    std::error_code ec;
    // Removes an earlier signature of the same file, so that only a new one can be read back
    // below.
    fs::remove(sig, ec);
    TRY(run_tool("minisign", {"-S", "-s", key.secret_file.string(), "-m", file.string(), "-x", sig.string(), "-t",
                              std::string(trusted_comment)}));
    return base64::encode(read_file(sig));
}

// Only the last path component is archived, relative to its parent: /tmp/build-7/bin is stored as
// quillo/bin. The path must not end in a slash, since filename() would then be empty.
Status pack_program_folder(const fs::path& folder, const fs::path& archive) {
    // --transform names the folder "quillo" whatever it is called here.
    return run_tool("tar", {"-cJf", archive.string(), "-C", folder.parent_path().string(),
                            "--transform", fmt::format("s,^{},quillo,", folder.filename().string()),
                            folder.filename().string()});
}

std::string update_manifest(std::string_view version, std::string_view url, std::string_view signature_base64,
                            std::string_view notes) {
    // ordered_json keeps the keys in this order, and the fixed date makes the text depend on the
    // arguments alone.
    nlohmann::ordered_json m = {
        {"version", version},
        {"notes", notes},
        {"pub_date", "2026-12-17T08:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature_base64}}}}},
    };
    return m.dump();
}

}  // namespace quillo::test
