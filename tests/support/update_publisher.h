// Publishing updates for tests the way a release does: minisign keys and signatures made by the
// minisign program, a package (a tar archive holding one folder "quillo"), and the manifest that
// announces it for this machine's architecture.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::test {

struct MinisignKey {
    std::filesystem::path public_file, secret_file;
    // The public key file as the updater's key setting holds it (standard Base64 of the file).
    std::string public_base64() const;
};

// A new key pair without a password, in dir as <name>.pub and <name>.key.
Result<MinisignKey> make_minisign_key(const std::filesystem::path& dir, std::string_view name);

// Signs file (a prehashed signature with this trusted comment); the signature file's Base64, as
// the manifest carries it.
Result<std::string> minisign_signature(const MinisignKey& key, const std::filesystem::path& file,
                                       std::string_view trusted_comment);

// Writes an xz tar archive of folder stored as "quillo" inside it.
Status pack_program_folder(const std::filesystem::path& folder, const std::filesystem::path& archive);

// A manifest announcing version with its package at url.
std::string update_manifest(std::string_view version, std::string_view url, std::string_view signature_base64,
                            std::string_view notes = "Faster captures");

std::string read_file(const std::filesystem::path& file);

}  // namespace quillo::test
