#include "app/crash_capture.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace quillo::desktop::crash_capture {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t kMaxFrames = 128;
constexpr std::size_t kAltStackBytes = 64 * 1024;

// Fixed buffers, all of them allocated before any crash.
struct State {
    std::atomic<bool> installed{false};
    std::atomic<int> claimed{0};
    char dir[4096]{};
    std::size_t dir_len = 0;
    std::array<struct sigaction, NSIG> previous{};
    std::terminate_handler previous_terminate = nullptr;
    void* frames[kMaxFrames]{};
    char line[512]{};
    char copy[8192]{};
    char exception_type[512]{};
    char message[2048]{};
    alignas(16) char alt_stack[kAltStackBytes]{};
    bool alt_stack_set = false;
    // Two copies of the breadcrumb lines: a new set is written into the one the handler does not
    // read, then made the one it reads.
    std::mutex crumbs_mutex;
    char crumbs[2][kBreadcrumbBytes]{};
    std::size_t crumbs_len[2]{};
    std::atomic<int> crumbs_live{-1};
};
State g;

std::size_t copy_text(char* out, std::size_t cap, const char* a) {
    std::size_t n = 0;
    while (a[n] && n + 1 < cap) {
        out[n] = a[n];
        ++n;
    }
    out[n] = '\0';
    return n;
}

// ---- async-signal-safe formatting into a fixed buffer ----

// Text built in a fixed buffer, always NUL-terminated.
class Line {
public:
    Line(char* buf, std::size_t cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }
    Line& text(const char* s) {
        while (*s && len_ + 2 < cap_) buf_[len_++] = *s++;
        buf_[len_] = '\0';
        return *this;
    }
    // Text without line breaks (a message spans one line).
    Line& one_line(const char* s) {
        for (; *s && len_ + 2 < cap_; ++s) buf_[len_++] = (*s == '\n' || *s == '\r') ? ' ' : *s;
        buf_[len_] = '\0';
        return *this;
    }
    Line& dec(unsigned long long v) {
        char tmp[24];
        int n = 0;
        do tmp[n++] = static_cast<char>('0' + v % 10); while ((v /= 10) && n < 24);
        while (n && len_ + 2 < cap_) buf_[len_++] = tmp[--n];
        buf_[len_] = '\0';
        return *this;
    }
    Line& hex(unsigned long long v) {
        text("0x");
        char tmp[16];
        int n = 0;
        do tmp[n++] = "0123456789abcdef"[v & 15]; while ((v >>= 4) && n < 16);
        while (n && len_ + 2 < cap_) buf_[len_++] = tmp[--n];
        buf_[len_] = '\0';
        return *this;
    }
    const char* c_str() const { return buf_; }
    // Writes the text and a line feed, then starts over.
    void write_to(int fd) {
        buf_[len_++] = '\n';
        write_all(fd, buf_, len_);
        len_ = 0;
        buf_[0] = '\0';
    }
    static void write_all(int fd, const char* p, std::size_t left) {
        while (left) {
            ssize_t w = ::write(fd, p, left);
            if (w <= 0) return;
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }

private:
    char* buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

unsigned long long unix_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
}

// Writes the whole raw report to fd. pc, when set, is the interrupted instruction: the frames of
// the handler and the signal trampoline before it are left out. skip drops that many innermost
// frames otherwise (the capture's own).
void write_raw(int fd, int sig, bool has_address, const void* address, const void* pc, int skip) {
    Line l(g.line, sizeof g.line);
    l.text("quillo-crash 1").write_to(fd);
    l.text("time ").dec(unix_ms()).write_to(fd);
    l.text("signal ").dec(static_cast<unsigned>(sig)).write_to(fd);
    if (has_address) l.text("address ").hex(reinterpret_cast<unsigned long long>(address)).write_to(fd);
    char name[17]{};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    l.text("thread ").dec(static_cast<unsigned long long>(::syscall(SYS_gettid))).text(" ").one_line(name).write_to(fd);
    if (g.exception_type[0]) l.text("exception ").one_line(g.exception_type).write_to(fd);
    if (g.message[0]) l.text("message ").one_line(g.message).write_to(fd);
    int n = ::backtrace(g.frames, static_cast<int>(kMaxFrames));
    int first = skip < n ? skip : 0;
    if (pc) {
        for (int i = 0; i < n; ++i) {
            if (g.frames[i] == pc) {
                first = i;
                break;
            }
        }
    }
    for (int i = first; i < n; ++i) l.text("frame ").hex(reinterpret_cast<unsigned long long>(g.frames[i])).write_to(fd);
    if (int live = g.crumbs_live.load(std::memory_order_acquire); live >= 0) {
        Line::write_all(fd, g.crumbs[live], g.crumbs_len[live]);
    }
    l.text("maps").write_to(fd);
    int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        ssize_t r;
        while ((r = ::read(maps, g.copy, sizeof g.copy)) > 0) Line::write_all(fd, g.copy, static_cast<std::size_t>(r));
        ::close(maps);
    }
}

// Writes "<dir>/crash-<pid>-<n>.raw" through a ".partial" file and a rename, so a half-written
// report is never sent.
void write_report_file(int sig, bool has_address, const void* address, const void* pc, int skip) {
    static std::atomic<unsigned> counter{0};
    char final_path[sizeof g.dir + 64];
    char partial_path[sizeof g.dir + 80];
    Line f(final_path, sizeof final_path);
    f.text(g.dir).text("/").text(kRawPrefix.data()).dec(static_cast<unsigned long long>(::getpid())).text("-");
    f.dec(counter.fetch_add(1)).text(kRawSuffix.data());
    Line p(partial_path, sizeof partial_path);
    p.text(final_path).text(".partial");
    int fd = ::open(partial_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_raw(fd, sig, has_address, address, pc, skip);
    ::fsync(fd);
    ::close(fd);
    ::rename(partial_path, final_path);
}

void on_signal(int sig, siginfo_t* info, void* context) {
    int saved_errno = errno;
    // The first fatal error writes the report; a second one on another thread meanwhile waits
    // for the process to end with the first.
    if (g.claimed.exchange(1) == 0) {
        const void* pc = nullptr;
#if defined(__x86_64__)
        if (context) pc = reinterpret_cast<const void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
        bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
        write_report_file(sig, fault && info, info ? info->si_addr : nullptr, pc, 0);
    }
    // What the signal does to the program stays as it was: the earlier handler (or the default)
    // takes it from here.
    ::sigaction(sig, &g.previous[static_cast<std::size_t>(sig)], nullptr);
    errno = saved_errno;
    if (info && info->si_code <= 0) {
        // Sent by kill/raise/abort: send it again to this thread now that the old action is back.
        ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
    }
    // A fault re-executes the instruction and meets the old action.
}

void on_terminate() {
    if (g.claimed.load() == 0) {
        if (std::type_info* t = abi::__cxa_current_exception_type()) {
            int status = 0;
            char* demangled = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
            copy_text(g.exception_type, sizeof g.exception_type, status == 0 && demangled ? demangled : t->name());
            std::free(demangled);
            try {
                throw;
            } catch (const std::exception& e) {
                copy_text(g.message, sizeof g.message, e.what());
            } catch (...) {
            }
        } else {
            copy_text(g.exception_type, sizeof g.exception_type, "std::terminate");
        }
        if (g.claimed.exchange(1) == 0) write_report_file(SIGABRT, false, nullptr, nullptr, 2);
    }
    // The standard message and abort come from the handler that was there before.
    if (g.previous_terminate) g.previous_terminate();
    std::abort();
}

}  // namespace

void set_breadcrumbs(std::span<const std::string> breadcrumbs) {
    static constexpr std::string_view kKey = "breadcrumb ";
    std::lock_guard lock(g.crumbs_mutex);
    // A report being written keeps what it has.
    if (g.claimed.load()) return;
    std::size_t first = breadcrumbs.size(), bytes = 0;
    while (first > 0 && bytes + kKey.size() + breadcrumbs[first - 1].size() + 1 <= kBreadcrumbBytes) {
        bytes += kKey.size() + breadcrumbs[--first].size() + 1;
    }
    const int next = g.crumbs_live.load() == 0 ? 1 : 0;
    char* out = g.crumbs[next];
    for (std::size_t i = first; i < breadcrumbs.size(); ++i) {
        std::memcpy(out, kKey.data(), kKey.size());
        out += kKey.size();
        std::memcpy(out, breadcrumbs[i].data(), breadcrumbs[i].size());
        out += breadcrumbs[i].size();
        *out++ = '\n';
    }
    g.crumbs_len[next] = bytes;
    g.crumbs_live.store(next, std::memory_order_release);
}

namespace {
void clear_breadcrumbs() {
    std::lock_guard lock(g.crumbs_mutex);
    g.crumbs_live.store(-1);
}
}  // namespace

Status install(const std::filesystem::path& dir) {
    if (g.installed.load()) return fail("crash capture is already installed");
    const std::string d = dir.string();
    if (d.size() + 1 > sizeof g.dir) return fail("the crash-report folder path is too long");
    copy_text(g.dir, sizeof g.dir, d.c_str());
    g.claimed.store(0);
    g.exception_type[0] = g.message[0] = '\0';
    clear_breadcrumbs();
    // The first backtrace loads the unwinder; that must not happen inside a handler.
    ::backtrace(g.frames, 2);
    // A stack of its own for the main thread, so a stack overflow there can still be reported.
    stack_t ss{};
    ss.ss_sp = g.alt_stack;
    ss.ss_size = sizeof g.alt_stack;
    g.alt_stack_set = ::sigaltstack(&ss, nullptr) == 0;
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, &g.previous[static_cast<std::size_t>(sig)]);
    g.previous_terminate = std::set_terminate(on_terminate);
    g.installed.store(true);
    return {};
}

void uninstall() {
    clear_breadcrumbs();
    if (!g.installed.exchange(false)) return;
    for (int sig : kSignals) ::sigaction(sig, &g.previous[static_cast<std::size_t>(sig)], nullptr);
    std::set_terminate(g.previous_terminate);
    if (g.alt_stack_set) {
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        ::sigaltstack(&ss, nullptr);
        g.alt_stack_set = false;
    }
}

bool installed() { return g.installed.load(); }


std::string raw_report_now(std::string_view exception_type, std::string_view message) {
    // Through a memory file, with the same writer as the handler; exception and message of
    // their own.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    std::lock_guard crumbs(g.crumbs_mutex);
    int fd = ::memfd_create("quillo-crash-report", MFD_CLOEXEC);
    if (fd < 0) return {};
    {
        std::string type(exception_type), msg(message);
        char saved_type[sizeof g.exception_type], saved_message[sizeof g.message];
        std::memcpy(saved_type, g.exception_type, sizeof saved_type);
        std::memcpy(saved_message, g.message, sizeof saved_message);
        copy_text(g.exception_type, sizeof g.exception_type, type.c_str());
        copy_text(g.message, sizeof g.message, msg.c_str());
        write_raw(fd, 0, false, nullptr, nullptr, 2);
        std::memcpy(g.exception_type, saved_type, sizeof saved_type);
        std::memcpy(g.message, saved_message, sizeof saved_message);
    }
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buf[8192];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
    ::close(fd);
    return out;
}

}  // namespace quillo::desktop::crash_capture
