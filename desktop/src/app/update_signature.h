// Update signatures in minisign's format, checked through libsodium: a public-key file (an
// "untrusted comment" line and the Base64 of "Ed", the key id and the Ed25519 key) and a
// signature file (an "untrusted comment" line, the Base64 of "ED", the key id and the Ed25519
// signature of the file's BLAKE2b-512 digest, a "trusted comment" line, and the Base64 of the
// signature over the file signature and that comment). Only prehashed ("ED") signatures count.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::desktop::update_signature {

inline constexpr std::string_view kInvalidKey = "The built-in update key is invalid.";
inline constexpr std::string_view kInvalidSignature = "The update signature is invalid.";
inline constexpr std::string_view kOtherKey = "The update was signed with another key.";
inline constexpr std::string_view kMismatch = "The update signature does not match the package.";
inline constexpr std::string_view kTrustedComment = "The update signature's trusted comment was altered.";

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

// The key file's text, or its Base64 (the form of the build setting).
Result<PublicKey> parse_public_key(std::string_view text_or_base64);
// The signature file's text, or its Base64 (the form of the update manifest).
Result<Signature> parse_signature(std::string_view text_or_base64);

// BLAKE2b-512 of a file, read in blocks.
Result<std::array<unsigned char, 64>> file_digest(const std::filesystem::path& file);

// Checks a file against a signature and a key; the error is one of the texts above. Answers the
// trusted comment.
Result<std::string> verify_file(const std::filesystem::path& file, const Signature& signature, const PublicKey& key);

}  // namespace quillo::desktop::update_signature
