/*
 * Keeps a log of JSON lines, bounded in size and age, in two files of one folder. A batch given to
 * append is checked in full before the lock, then filtered by the last clear time and written to
 * the current file, which is first renamed to the previous one if the batch would bring it to the
 * rotation size. Reading joins the two files, older first. Append, read and clear work under one
 * lock that also holds the clear time; append and read delete expired files before they touch any
 * contents.
 */
#include "analytics/debug_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "quillo/common/fd.h"
#include "quillo/common/json.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::debug_logs {

namespace fs = std::filesystem;

namespace {

// Reads exactly n decimal digits at a fixed position, with no sign or space accepted. The bounds
// check comes first, so callers may pass a position past the end. out is meaningful only when this
// returns true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that the leap day falls at a year's end; January and
    // February belong to the year before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306
    // and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// m must be 1 to 12, since it indexes the table; parse_rfc3339 tests the month earlier in the same
// condition. 2000 is a leap year, 1900 is not.
unsigned days_in_month(int y, int m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// A file's metadata, following links: nullopt when it does not exist, else its stat or the error.
Result<std::optional<struct stat>> stat_file(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return std::optional<struct stat>(st);
    if (errno == ENOENT) return std::optional<struct stat>();
    return fail("{}", errno_text(errno));
}

Status remove_if_present(const fs::path& p) {
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
    return fail("{}", errno_text(errno));
}

}  // namespace

Result<fs::path> directory(std::string_view bundle_id, const paths::EnvLookup& env) {
    return TRY(paths::logs_dir(bundle_id, env)) / "diagnostics";
}

std::pair<fs::path, fs::path> paths(const fs::path& folder) {
    return {folder / kPreviousName, folder / kCurrentName};
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // Twenty characters are the shortest form: 19 for date and time and one for the zone. The
    // length test runs first and keeps the fixed indexes after it within the text.
    if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
        return std::nullopt;
    }
    // A second of 60 is accepted for leap seconds and runs on into the next minute: 23:59:60 gives
    // the same instant as 00:00:00 of the next day.
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo) || h > 23 || mi > 59 ||
        sec > 60) {
        return std::nullopt;
    }
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        // The first fraction digit is worth 100,000,000 ns, so .25 gives 250,000,000. After nine
        // digits scale is 0, and further digits are consumed without effect.
        std::int64_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        // The offset is subtracted below to reach UTC: 10:00 with -05:00 gives -18000 seconds and
        // so 15:00.
        offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    std::int64_t seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                           h * 3600 + mi * 60 + sec - offset;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                       std::chrono::nanoseconds(nanos)));
}

DebugLogs::DebugLogs(Now now) : now_(std::move(now)), lock_(std::string(kPoisoned)) {}

// Callers hold the lock. Age comes from the file's modification time, so one append keeps the
// whole file alive, older entries included.
Status DebugLogs::expire_files(const fs::path& folder) const {
    const auto now = now_();
    auto [previous, current] = paths(folder);
    for (const auto& p : {previous, current}) {
        auto st = TRY(stat_file(p));
        if (!st) continue;
        auto modified = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
            std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
        // A file exactly kExpiry old still stays, and so does one whose modification time is ahead
        // of the clock.
        if (modified > now || now - modified <= kExpiry) continue;
        if (::unlink(p.c_str()) != 0) return fail("{}", errno_text(errno));
    }
    return {};
}

// One entry that fails a check refuses the whole batch, while entries from before a clear are
// dropped singly and the call still succeeds. The checks need no shared state, so they run before
// the lock is taken.
Status DebugLogs::append(const fs::path& folder, const std::vector<std::string>& entries) {
    if (entries.empty()) return {};
    std::size_t bytes = 0;
    // The extra byte stands for the line end, so a single entry of 127,999 bytes just fits.
    for (const auto& e : entries) bytes += e.size() + 1;
    if (entries.size() > kMaxBatchEntries || bytes > kMaxBatchBytes) return fail("{}", kBatchTooLarge);
    std::vector<json::Value> parsed;
    parsed.reserve(entries.size());
    for (const auto& e : entries) {
        // A raw line break would split the entry in two when read back, even where JSON allows it
        // as white space between tokens.
        if (e.find_first_of("\n\r") != std::string::npos) return fail("{}", kInvalidEntry);
        auto v = json::parse(e);
        if (!v) return std::unexpected(v.error());
        if (!v->is_object()) return fail("{}", kInvalidEntry);
        parsed.push_back(std::move(*v));
    }
    return lock_.with([&](Locked& locked) -> Status {
        std::vector<const std::string*> kept;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (locked.cleared_at) {
                const json::Value* ts = parsed[i].find("timestamp");
                // After a clear, an entry must show that it is newer. It is dropped if its
                // timestamp is absent, not a string, unreadable or equal to the clear time.
                if (!ts || !ts->is_string()) continue;
                auto at = parse_rfc3339(ts->string_value());
                if (!at || *at <= *locked.cleared_at) continue;
            }
            kept.push_back(&entries[i]);
        }
        if (kept.empty()) return {};
        std::size_t kept_bytes = 0;
        for (const auto* e : kept) kept_bytes += e->size() + 1;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail("{}", ec.message());
        // Expiry comes before the size check, so that an expired current file is neither counted
        // nor rotated nor extended.
        TRY(expire_files(folder));
        auto [previous, current] = paths(folder);
        auto st = TRY(stat_file(current));
        std::uintmax_t size = st ? static_cast<std::uintmax_t>(st->st_size) : 0;
        // An absent file counts as 0 bytes and a batch has at most 128,000, so reaching 1,000,000
        // takes a current file of at least 872,000 bytes; the rename therefore has a source.
        if (size + kept_bytes >= kRotateBytes) {
            TRY(remove_if_present(previous));
            if (::rename(current.c_str(), previous.c_str()) != 0) return fail("{}", errno_text(errno));
        }
        UniqueFd fd(::open(current.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
        if (!fd) return fail("{}", errno_text(errno));
        std::string buffer;
        buffer.reserve(kept_bytes + 1);
        // Should an earlier write have stopped in mid-line, this line end keeps the new batch off
        // the broken line. read skips the empty lines it leaves.
        buffer.push_back('\n');
        for (const auto* e : kept) {
            buffer += *e;
            buffer.push_back('\n');
        }
        if (auto w = write_all(fd.get(), buffer); !w) return w;
        return {};
    });
}

Result<std::vector<std::string>> DebugLogs::read(const fs::path& folder) {
    return lock_.with([&](Locked&) -> Result<std::vector<std::string>> {
        TRY(expire_files(folder));
        std::vector<std::string> lines;
        auto [previous, current] = paths(folder);
        for (const auto& p : {previous, current}) {
            UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) {
                if (errno == ENOENT) continue;
                return fail("{}", errno_text(errno));
            }
            // Rotation keeps each file near 1 MB; the cap only guards against a foreign file.
            auto bytes = read_to_end(fd.get(), 64u << 20);
            if (!bytes) return std::unexpected(bytes.error());
            std::string_view rest = *bytes;
            while (!rest.empty()) {
                auto nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl);
                // Empty lines and lines that are not valid UTF-8 are left out without an error. A
                // last line with no line end still counts, as substr then takes the whole rest.
                if (!line.empty() && utf8::is_valid(line)) lines.emplace_back(line);
                if (nl == std::string_view::npos) break;
                rest.remove_prefix(nl + 1);
            }
        }
        return lines;
    });
}

Status DebugLogs::clear(const fs::path& folder) {
    return lock_.with([&](Locked& locked) -> Status {
        // Set before the files go, so that older entries stay out even if a removal fails.
        locked.cleared_at = now_();
        auto [previous, current] = paths(folder);
        TRY(remove_if_present(previous));
        TRY(remove_if_present(current));
        return {};
    });
}

// Callers must share this instance: separate ones would have separate locks and clear times over
// the same files. The static is built on first use, which the language makes thread-safe.
DebugLogs& process_logs() {
    static DebugLogs logs;
    return logs;
}

}  // namespace quillo::desktop::debug_logs
