// Build tool: turns a built web folder into a C++ source holding every file as a Brotli stream,
// the script digests of the content-security policy and the per-page digests.
// Usage: quillo-embed-web <web folder> <output.cpp> <function name>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Line endings as a browser normalises them before hashing a script for a policy.
std::string normalise_newlines(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string sha256_source(const std::string& bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, md, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Inline scripts of an HTML file: <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t open = html.find("<script", pos);
        if (open == std::string::npos) break;
        size_t tag_end = html.find('>', open);
        if (tag_end == std::string::npos) break;
        size_t close = html.find("</script>", tag_end);
        if (close == std::string::npos) break;
        std::string tag = html.substr(open, tag_end - open);
        if (tag.find(" src=") == std::string::npos && tag.find(" src ") == std::string::npos) {
            std::string body = html.substr(tag_end + 1, close - tag_end - 1);
            if (!body.empty()) out.push_back(body);
        }
        pos = close + 9;
    }
    return out;
}

std::string compress(const std::string& in) {
    size_t cap = BrotliEncoderMaxCompressedSize(in.size());
    if (cap == 0) cap = in.size() + 1024;
    std::string out(cap, '\0');
    size_t out_size = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(out_size);
    return out;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: quillo-embed-web <web folder> <output.cpp> <function name>\n";
        return 2;
    }
    fs::path root = argv[1];
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        std::cerr << "quillo-embed-web: not a folder: " << root << "\n";
        return 1;
    }
    struct File {
        std::string key;
        std::string stored;
    };
    std::vector<File> files;
    std::vector<std::string> script_digests;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string rel = fs::relative(e.path(), root).generic_string();
        std::string key = "/" + rel;
        std::string bytes = read_file(e.path());
        if (key.ends_with(".js")) script_digests.push_back(sha256_source(normalise_newlines(bytes)));
        if (key.ends_with(".html")) {
            std::vector<std::string> digests;
            for (const auto& s : inline_scripts(bytes)) digests.push_back(sha256_source(normalise_newlines(s)));
            std::sort(digests.begin(), digests.end());
            pages.emplace_back(key, std::move(digests));
        }
        std::string stored = compress(bytes);
        if (stored.empty() && !bytes.empty()) {
            std::cerr << "quillo-embed-web: cannot compress " << key << "\n";
            return 1;
        }
        files.push_back({key, std::move(stored)});
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    std::sort(script_digests.begin(), script_digests.end());
    std::sort(pages.begin(), pages.end());

    std::string fn = argv[3];
    std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << "// Generated by quillo-embed-web from the built web folder. Do not edit.\n"
               "#include \"shell/built_in_web.h\"\n\nnamespace {\n";
        for (size_t i = 0; i < files.size(); ++i) {
            out << "const unsigned char file_" << i << "[] = {";
            const auto& s = files[i].stored;
            for (size_t j = 0; j < s.size(); ++j) {
                if (j % 24 == 0) out << "\n";
                out << static_cast<unsigned>(static_cast<unsigned char>(s[j])) << ",";
            }
            if (s.empty()) out << "0";
            out << "};\n";
        }
        out << "const quillo::shell::WebAssetEntry files[] = {\n";
        for (size_t i = 0; i < files.size(); ++i) {
            out << "  {" << cpp_string(files[i].key) << ", file_" << i << ", " << files[i].stored.size() << "},\n";
        }
        if (files.empty()) out << "  {\"\", nullptr, 0},\n";
        out << "};\nconst std::string_view scripts[] = {\n";
        for (const auto& d : script_digests) out << "  " << cpp_string(d) << ",\n";
        if (script_digests.empty()) out << "  \"\",\n";
        out << "};\n";
        for (size_t i = 0; i < pages.size(); ++i) {
            out << "const std::string_view page_" << i << "[] = {";
            for (const auto& d : pages[i].second) out << cpp_string(d) << ",";
            if (pages[i].second.empty()) out << "\"\"";
            out << "};\n";
        }
        out << "const quillo::shell::PageDigestEntry pages[] = {\n";
        for (size_t i = 0; i < pages.size(); ++i) {
            out << "  {" << cpp_string(pages[i].first) << ", std::span<const std::string_view>(page_" << i
                << ", " << pages[i].second.size() << ")},\n";
        }
        if (pages.empty()) out << "  {\"\", {}},\n";
        out << "};\n}  // namespace\n\n"
            << "const quillo::shell::WebAssetTable& " << fn << "() {\n"
            << "  static const quillo::shell::WebAssetTable table{\n"
            << "    std::span<const quillo::shell::WebAssetEntry>(files, " << files.size() << "),\n"
            << "    std::span<const std::string_view>(scripts, " << script_digests.size() << "),\n"
            << "    {},\n"
            << "    std::span<const quillo::shell::PageDigestEntry>(pages, " << pages.size() << "),\n"
            << "  };\n  return table;\n}\n";
        if (!out) {
            std::cerr << "quillo-embed-web: cannot write " << tmp << "\n";
            return 1;
        }
    }
    fs::rename(tmp, argv[2], ec);
    if (ec) {
        std::cerr << "quillo-embed-web: " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
