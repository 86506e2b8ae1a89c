/*
 * Turns the raw text of a crash report into a JSON event. parse_raw reads the lines into a
 * RawReport and folds the memory-map lines into one image per file; make_event takes that record,
 * looks up each frame, reads the build ids and assembles the event. Symbols and build ids come
 * from the image files on disk at the time make_event runs, so a file replaced since the crash can
 * give different names. The two steps share nothing but the record, and nothing is sent from here.
 */
#include "app/crash_report_event.h"

#include <cxxabi.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "quillo/common/ids.h"

namespace quillo::desktop::crash_report_event {

using nlohmann::json;

namespace {

// Accepts the text only when all of it is a number: "0x1f" in base 16 gives 31, while "12a" in
// base 10, an empty text or a value beyond 64 bits gives nullopt. The prefix is removed by hand
// because from_chars does not take one.
std::optional<std::uint64_t> parse_number(std::string_view s, int base) {
    if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string hex(std::uint64_t v) { return fmt::format("0x{:x}", v); }

// One line of /proc/self/maps: "start-end perms offset dev inode path".
void add_mapping(std::string_view line, std::map<std::string, RawImage>& images) {
    std::string_view rest = line;
    auto next = [&]() -> std::string_view {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        size_t sp = rest.find(' ');
        std::string_view field = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
        return field;
    };
    std::string_view range = next(), perms = next(), offset = next();
    next();  // device
    next();  // inode
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // The path is the remainder of the line, not one more field, so a path with spaces in it stays
    // whole.
    std::string_view path = rest;
    (void)perms;
    // Anonymous memory and entries such as [heap] or [vdso] have no file to read symbols from, and
    // a deleted file can no longer be opened by its path.
    if (!path.starts_with("/") || path.ends_with(" (deleted)")) return;
    size_t dash = range.find('-');
    if (dash == std::string_view::npos) return;
    auto start = parse_number(range.substr(0, dash), 16);
    auto end = parse_number(range.substr(dash + 1), 16);
    auto off = parse_number(offset, 16);
    if (!start || !end || !off) return;
    auto [it, fresh] = images.try_emplace(std::string(path));
    RawImage& img = it->second;
    // The first mapping seen may lie inside the file, so the load base is its start less its
    // offset: start 0x7000 at offset 0x2000 gives 0x5000. The min keeps the subtraction from
    // wrapping below zero.
    if (fresh) img = RawImage{std::string(path), *start - std::min(*start, *off), *end};
    // A mapping of offset 0 states the base directly, and the lowest one wins. Later mappings of
    // the same file otherwise just extend the end.
    if (*off == 0 && (fresh || *start < img.start)) img.start = *start;
    if (*end > img.end) img.end = *end;
}

// The numbers are matched against this platform's constants, so the report has to come from the
// same platform. Others keep their number, such as "signal 15".
std::string signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        default: return fmt::format("signal {}", sig);
    }
}

// A name that does not demangle, such as the C name "main", is returned as it is. The demangled
// buffer comes from malloc, hence the free deleter.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// The images of the report reported to libdw at their addresses, for symbols and lines.
class Symbolizer {
public:
    explicit Symbolizer(const std::vector<RawImage>& images) {
        // Static because the libdwfl session keeps the pointer to this table for as long as it
        // lives.
        static const Dwfl_Callbacks callbacks = {
            .find_elf = dwfl_build_id_find_elf,
            .find_debuginfo = dwfl_standard_find_debuginfo,
            .section_address = dwfl_offline_section_address,
            .debuginfo_path = nullptr,
        };
        dwfl_ = dwfl_begin(&callbacks);
        if (!dwfl_) return;
        dwfl_report_begin(dwfl_);
        for (const auto& img : images) {
            // With -1 for the descriptor libdwfl opens the file by its path. The result is not
            // checked: an image that cannot be opened has no module, and its frames stay without
            // names.
            dwfl_report_elf(dwfl_, img.path.c_str(), img.path.c_str(), -1, img.start, false);
        }
        dwfl_report_end(dwfl_, nullptr, nullptr);
    }
    ~Symbolizer() {
        if (dwfl_) dwfl_end(dwfl_);
    }
    // A copy would end the same session twice.
    Symbolizer(const Symbolizer&) = delete;
    Symbolizer& operator=(const Symbolizer&) = delete;

    // lookup is the address inside the call (a return address minus one for outer frames).
    void describe(std::uint64_t lookup, json& frame) const {
        if (!dwfl_) return;
        Dwfl_Module* m = dwfl_addrmodule(dwfl_, lookup);
        if (!m) return;
        // Each field is set only when it is found, so a frame can carry a function without a file,
        // or just its address.
        if (const char* name = dwfl_module_addrname(m, lookup)) frame["function"] = demangle(name);
        if (Dwfl_Line* line = dwfl_module_getsrc(m, lookup)) {
            int lineno = 0;
            if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
                frame["filename"] = file;
                frame["abs_path"] = file;
                if (lineno > 0) frame["lineno"] = lineno;
            }
        }
    }

private:
    Dwfl* dwfl_ = nullptr;
};

json os_context() {
    json os = {{"name", "Linux"}};
    struct utsname u {};
    // Asked while the event is built, so this describes the kernel running then; the raw report
    // has no line for it.
    if (::uname(&u) == 0) {
        os["kernel_version"] = u.release;
        os["version"] = u.release;
        os["build"] = u.version;
    }
    return os;
}

}  // namespace

// Strict about the first line and lenient after it: unknown keys are skipped, an unreadable time,
// signal or thread id becomes 0, and an unreadable frame is dropped. A report cut short still
// yields what it holds.
Result<RawReport> parse_raw(std::string_view text) {
    RawReport r;
    std::map<std::string, RawImage> images;
    bool header = false, in_maps = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!header) {
            if (line != "quillo-crash 1") return fail("not a crash report");
            header = true;
            continue;
        }
        // Tested before the line is split into key and value, because everything after "maps"
        // belongs to the memory map.
        if (in_maps) {
            add_mapping(line, images);
            continue;
        }
        // Splits at the first space only, so "message a b" gives the value "a b".
        size_t sp = line.find(' ');
        std::string_view key = line.substr(0, sp);
        std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        if (key == "maps") {
            in_maps = true;
        } else if (key == "time") {
            r.time_ms = parse_number(value, 10).value_or(0);
        } else if (key == "signal") {
            r.signal = static_cast<int>(parse_number(value, 10).value_or(0));
        } else if (key == "address") {
            r.address = parse_number(value, 16);
        } else if (key == "thread") {
            size_t s2 = value.find(' ');
            r.thread_id = parse_number(value.substr(0, s2), 10).value_or(0);
            if (s2 != std::string_view::npos) r.thread_name = std::string(value.substr(s2 + 1));
        } else if (key == "exception") {
            r.exception_type = std::string(value);
        } else if (key == "message") {
            r.message = std::string(value);
        } else if (key == "frame") {
            if (auto a = parse_number(value, 16)) r.frames.push_back(*a);
        } else if (key == "breadcrumb") {
            // One that does not read is left out; the report itself still counts.
            if (json crumb = json::parse(value, nullptr, false); crumb.is_object()) r.breadcrumbs.push_back(std::move(crumb));
        }
    }
    if (!header) return fail("not a crash report");
    // The map is ordered by path, so the images come out sorted by path and not by address.
    for (auto& [path, img] : images) r.images.push_back(std::move(img));
    return r;
}

// Returns lower-case hex digits, or an empty text when the file cannot be opened, is not ELF or
// has no build id.
std::string build_id_of(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    // libelf requires this call before elf_begin, which fails without it.
    elf_version(EV_CURRENT);
    if (Elf* elf = elf_begin(fd, ELF_C_READ, nullptr)) {
        const void* id = nullptr;
        ssize_t n = dwelf_elf_gnu_build_id(elf, &id);
        // A count of 0 or -1 means no id and skips the loop. The id points into data owned by elf,
        // so it is copied out before elf_end.
        for (ssize_t i = 0; i < n; ++i) out += fmt::format("{:02x}", static_cast<const unsigned char*>(id)[i]);
        elf_end(elf);
    }
    ::close(fd);
    return out;
}

// Uses the first 16 bytes of the build id, filling a shorter one with zeros. A build id beginning
// 0123456789abcdef0123456789abcdef gives 67452301-ab89-efcd-0123-456789abcdef.
std::string debug_id_from_build_id(std::string_view b) {
    std::string id(b.substr(0, 32));
    while (id.size() < 32) id += '0';
    // Data1 (4 bytes), Data2 and Data3 (2 bytes each) are stored little-endian.
    auto swap = [&](size_t at, size_t bytes) {
        // The position counts hex digits and the length counts bytes. Both digits of a byte move
        // together, so bytes change places while each keeps its value.
        for (size_t i = 0; i < bytes / 2; ++i) {
            std::swap(id[at + 2 * i], id[at + 2 * (bytes - 1 - i)]);
            std::swap(id[at + 2 * i + 1], id[at + 2 * (bytes - 1 - i) + 1]);
        }
    };
    swap(0, 4);
    swap(8, 2);
    swap(12, 2);
    return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
           id.substr(20, 12);
}

json make_event(const RawReport& report, const EventSettings& settings) {
    Symbolizer symbols(report.images);
    // Frames oldest first, as the protocol orders them.
    json frames = json::array();
    // The report has the innermost frame first, so this walks it backwards. The test decrements
    // before the body runs, which lets an unsigned index stop after 0.
    for (size_t i = report.frames.size(); i-- > 0;) {
        std::uint64_t addr = report.frames[i];
        json f = {{"instruction_addr", hex(addr)}};
        for (const auto& img : report.images) {
            if (addr >= img.start && addr < img.end) {
                f["package"] = img.path;
                f["image_addr"] = hex(img.start);
                break;
            }
        }
        // An outer frame holds a return address, which can already belong to the next line or
        // function. 0x1005 is looked up as 0x1004, inside the call, while instruction_addr keeps
        // 0x1005.
        symbols.describe(i == 0 ? addr : addr - 1, f);
        // The contains test must come first: reading a missing "package" would insert null, and
        // get would throw.
        f["in_app"] = f.contains("package") && f["package"].get<std::string>().find("/quillo") != std::string::npos;
        frames.push_back(std::move(f));
    }
    json images = json::array();
    for (const auto& img : report.images) {
        json i = {{"type", "elf"}, {"code_file", img.path}, {"image_addr", hex(img.start)},
                  {"image_size", img.end - img.start}};
        // An image without a build id is still listed, with its path and address range alone.
        if (std::string id = build_id_of(img.path); !id.empty()) {
            i["code_id"] = id;
            i["debug_id"] = debug_id_from_build_id(id);
        }
        images.push_back(std::move(i));
    }
    // Three cases follow: signal 11 without an exception type is a signal, signal 6 with one is an
    // uncaught exception, and signal 0 is an error reported while the process goes on.
    const bool signal = report.signal != 0 && report.exception_type.empty();
    json exception = {
        {"type", signal ? signal_name(report.signal) : (report.exception_type.empty() ? "Error" : report.exception_type)},
        {"value", signal ? std::string(strsignal(report.signal)) : report.message},
        {"thread_id", report.thread_id},
        {"stacktrace", {{"frames", frames}}},
    };
    json mechanism = {{"handled", report.signal == 0}};
    if (signal) {
        mechanism["type"] = "signalhandler";
        mechanism["meta"] = {{"signal", {{"number", report.signal}, {"name", signal_name(report.signal)}}}};
        if (report.address) mechanism["data"] = {{"address", hex(*report.address)}};
    } else {
        mechanism["type"] = report.signal == 0 ? "generic" : "terminate";
    }
    exception["mechanism"] = mechanism;
    std::string event_id = ids::new_uuid();
    // A dashed UUID of 36 characters becomes 32 lower-case hex digits.
    std::erase(event_id, '-');
    for (char& c : event_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The timestamp is in seconds with the milliseconds as a fraction: 1500 becomes 1.5. The
    // single thread listed is the one whose frames the report holds.
    json event = {
        {"event_id", event_id},
        {"timestamp", static_cast<double>(report.time_ms) / 1000.0},
        {"platform", "native"},
        {"level", report.signal == 0 ? "error" : "fatal"},
        {"release", settings.release},
        {"environment", settings.environment},
        {"exception", {{"values", json::array({exception})}}},
        {"threads",
         {{"values", json::array({{{"id", report.thread_id}, {"name", report.thread_name}, {"crashed", report.signal != 0},
                                   {"current", true}}})}}},
        {"debug_meta", {{"images", images}}},
        {"contexts",
         {{"os", os_context()},
          {"device", {{"arch", "x86_64"}}},
          {"runtime", {{"name", "quillo-desktop"}, {"version", settings.release}}}}},
        {"sdk", {{"name", "quillo.native"}, {"version", "1"}}},
    };
    // Without breadcrumbs the key is absent, not an empty list.
    if (!report.breadcrumbs.empty()) event["breadcrumbs"] = {{"values", report.breadcrumbs}};
    return event;
}

}  // namespace quillo::desktop::crash_report_event
