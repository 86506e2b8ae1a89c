#include "account/media_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "quillo/common/private_dir.h"
#include "quillo/common/ids.h"
#include "quillo/common/paths.h"
#include "quillo/common/url.h"
#include "quillo/common/utf8.h"
#include "quillo/build_settings.h"

namespace quillo::desktop::media_upload {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

const std::string& product_host() {
    static const std::string host = [] {
        auto parsed = url::parse(build_settings::product_web_origin);
        return parsed && parsed->host ? lower(*parsed->host) : std::string();
    }();
    return host;
}

bool retryable(std::string_view status) {
    return status == "408" || status == "425" || status == "429" || status.starts_with('5');
}

// A PUT of file through curl, the configuration (proxy, test routes) on its standard input.
Result<api_transport::ApiResponse> put_file(const std::filesystem::path& file, std::string_view url,
                                            const std::vector<std::string>& headers, std::string_view label,
                                            std::uint32_t timeout_secs) {
    process::SpawnOptions command = api_transport::curl_command();
    for (std::string_view a : {"--silent", "--show-error", "--globoff", "--max-time"}) command.args.emplace_back(a);
    command.args.push_back(std::to_string(timeout_secs));
    command.args.insert(command.args.end(), {"--config", "-", "--write-out", "\n%{http_code}", "--output", "-"});
    std::string config = api_transport::curl_config_line("url", url);
    config += api_transport::curl_config_line("upload-file", file.string());
    config += api_transport::curl_config_line("request", "PUT");
    config += api_transport::curl_config_line("header", "Content-Type:");
    for (const auto& h : headers) config += api_transport::curl_config_line("header", h);
    config += api_transport::curl_proxy_config(url);
    config += api_transport::curl_route_config();
    auto ran = api_transport::run_curl(std::move(command), config, label);
    if (!ran) return std::unexpected(ran.error());
    return api_transport::parse_response(ran->out, label);
}

}  // namespace

bool is_trusted_upload_url(std::string_view text) {
    if (text.empty() || text.size() > 8192) return false;
    for (char32_t c : utf8::decode_lossy(text)) {
        if (utf8::is_white_space(c) || api_transport::is_control(c)) return false;
    }
    auto u = url::parse(text);
    if (!u || u->scheme != "https" || !u->host || product_host().empty()) return false;
    if (lower(*u->host) != product_host() || u->port || u->has_credentials() || u->fragment) return false;
    // A port written out, even the default one, is refused too.
    const std::string_view after_scheme = text.substr(std::string_view("https://").size());
    const std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
    if (authority.find(':') != std::string_view::npos) return false;
    return u->pathname().starts_with("/media/");
}

Result<PartPlan> read_part_plan(const json::Value& v) {
    json::Record o = TRY(v.object("struct PartPlan"));
    PartPlan plan;
    plan.bytes = TRY(o.required<std::uint64_t>("bytes"));
    plan.parts = TRY(o.required("parts", [](const json::Value& list) {
        return list.items([](const json::Value& item) -> Result<PlannedPart> {
            json::Record p = TRY(item.object("struct PlannedPart"));
            PlannedPart part;
            part.number = TRY(p.required<std::uint32_t>("number"));
            part.url = TRY(p.required<std::string>("url"));
            part.bytes = TRY(p.required<std::uint64_t>("bytes"));
            return part;
        });
    }));
    return plan;
}

nlohmann::ordered_json to_json(const UploadPart& part) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["number"] = part.number;
    o["offset"] = part.offset;
    o["bytes"] = part.bytes;
    o["url"] = part.url;
    return o;
}

Result<std::vector<UploadPart>> into_parts(const PartPlan& plan, std::uint64_t expected_total) {
    if (plan.bytes != expected_total || plan.parts.empty() || plan.parts.size() > kMaxParts)
        return fail("{}", kInvalidPartPlan);
    std::vector<UploadPart> out;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
        const PlannedPart& p = plan.parts[i];
        if (p.number != i + 1 || p.bytes == 0 || p.bytes > kMaxPartBytes) return fail("{}", kInvalidPartPlan);
        if (offset > plan.bytes || p.bytes > plan.bytes - offset) return fail("{}", kInvalidPartPlan);
        if (!is_trusted_upload_url(p.url)) return fail("{}", kUntrustedUrl);
        out.push_back({p.number, offset, p.bytes, p.url});
        offset += p.bytes;
    }
    if (offset != plan.bytes) return fail("{}", kInvalidPartPlan);
    return out;
}

Result<api_transport::ApiResponse> put_object(const ObjectUpload& upload) {
    if (!is_trusted_upload_url(upload.url)) return fail("{}", kUntrustedUrl);
    struct stat st {};
    if (::stat(upload.file.c_str(), &st) != 0) return fail("Could not read the {} file: {}", upload.label, errno_text());
    if (static_cast<std::uint64_t>(st.st_size) != upload.expected_size) return fail("{} file size changed.", upload.label);
    auto response = TRY(put_file(upload.file, upload.url, upload.headers, upload.label, upload.timeout_secs));
    struct stat after {};
    if (::stat(upload.file.c_str(), &after) != 0 || static_cast<std::uint64_t>(after.st_size) != upload.expected_size)
        return fail("{} file size changed.", upload.label);
    return response;
}

Status put_part(const PartUpload& upload) {
    if (!is_trusted_upload_url(upload.url)) return fail("{}", kUntrustedUrl);
    if (upload.bytes == 0 || upload.bytes > kMaxPartBytes) return fail("{}", kInvalidPartPlan);
    UniqueFd source(::open(upload.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!source) return fail("Could not read the {} file: {}", upload.label, errno_text());
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return fail("Could not read the {} file: {}", upload.label, errno_text());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (upload.offset > size || upload.bytes > size - upload.offset) return fail("Upload part is outside the file.");

    // The part is copied out first, so a later change of the file cannot mix into what is sent.
    const std::filesystem::path dir = TRY(paths::ensure_private_runtime_dir("quillo-desktop")) / "upload-parts";
    TRY(ensure_private_dir(dir));
    const std::filesystem::path part = dir / fmt::format("part-{}.bin", TRY(ids::random_hex(8)));
    struct Remove {
        std::filesystem::path p;
        ~Remove() { ::unlink(p.c_str()); }
    } remove{part};
    {
        UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out) return fail("Could not prepare the {} part: {}", upload.label, errno_text());
        std::string buffer(std::min<std::uint64_t>(upload.bytes, 1 << 20), '\0');
        std::uint64_t done = 0;
        while (done < upload.bytes) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), upload.bytes - done));
            ssize_t n = ::pread(source.get(), buffer.data(), want, static_cast<off_t>(upload.offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail("Upload file changed while uploading.");
            TRY(write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))));
            done += static_cast<std::uint64_t>(n);
        }
    }
    struct stat now {};
    if (::fstat(source.get(), &now) != 0 || now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
        return fail("Upload file changed while uploading.");

    Status last = fail("{} failed.", upload.label);
    for (std::size_t attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0 && attempt - 1 < upload.retry_waits.size()) std::this_thread::sleep_for(upload.retry_waits[attempt - 1]);
        auto response = put_file(part, upload.url, {}, upload.label, upload.attempt_timeout_secs);
        if (response && response->status == "200") return {};
        if (response) {
            last = fail("{}", response->error_message(upload.label));
            if (!retryable(response->status)) return last;
        } else {
            last = std::unexpected(response.error());
        }
    }
    return last;
}

}  // namespace quillo::desktop::media_upload
