// Capture of fatal errors at the moment they happen: fatal signals on any thread and uncaught C++
// exceptions (std::terminate). Everything it needs is allocated when it is installed; the handler
// only formats into fixed buffers and writes one raw report file with plain system calls. The
// raw file is turned into a crash-report event at the next start (crash_report_event.h), where
// symbolising and sending are safe.
//
// Raw report, UTF-8 lines:
//   quillo-crash 1
//   time <unix ms>
//   signal <number>              (6 for an uncaught exception)
//   address <hex>                (the faulting address, when the signal has one)
//   thread <tid> <name>
//   exception <type>             (uncaught exception only)
//   message <what()>             (uncaught exception only)
//   frame <hex>                  (innermost first)
//   breadcrumb <json object>     (oldest first)
//   maps                         (then /proc/self/maps as it was)
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "quillo/common/result.h"

namespace quillo::desktop::crash_capture {

// Raw report files: "<dir>/<kRawPrefix><pid>-<n><kRawSuffix>"; written as ".partial" first.
inline constexpr std::string_view kRawPrefix = "crash-";
inline constexpr std::string_view kRawSuffix = ".raw";

// Installs the handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS and the
// terminate handler). dir must exist. A second install without uninstall is an error.
Status install(const std::filesystem::path& dir);
// Puts back the handlers that were there before install().
void uninstall();
bool installed();

// The breadcrumbs every report written from now on carries, each one JSON object on one line.
// Copied into buffers made before any crash, so the handler writes them without allocating; the
// oldest are left out when all of them would take more than kBreadcrumbBytes. Install and
// uninstall start with none.
inline constexpr std::size_t kBreadcrumbBytes = 256 * 1024;
void set_breadcrumbs(std::span<const std::string> breadcrumbs);

// The raw report of the calling thread as it stands now (same format; signal 0), for errors that
// are reported without ending the process.
std::string raw_report_now(std::string_view exception_type, std::string_view message);

}  // namespace quillo::desktop::crash_capture
