// quillo-proxy-pac URL HOST: evaluates the proxy auto-configuration script on standard input with
// Duktape and prints FindProxyForURL(URL, HOST). It runs as a child so that the desktop program
// can kill a script that loops or hangs in a name lookup; memory and processor time are capped.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include <duktape.h>

namespace {

// The standard helper functions a script may call, over the native dnsResolve and myIpAddress.
constexpr const char* kStandardFunctions = R"js(
var quilloDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var quilloMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function quilloIpv4(text) {
  var m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(String(text));
  if (!m) return null;
  var n = 0;
  for (var i = 1; i <= 4; i++) { var b = Number(m[i]); if (b > 255) return null; n = n * 256 + b; }
  return n;
}
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host).toLowerCase(); domain = String(domain).toLowerCase();
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host).toLowerCase(); hostdom = String(hostdom).toLowerCase();
  return host === hostdom || (host.indexOf('.') < 0 && hostdom.split('.')[0] === host);
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function isInNet(host, pattern, mask) {
  var ip = quilloIpv4(host) !== null ? host : dnsResolve(host);
  if (ip === null) return false;
  var a = quilloIpv4(ip), p = quilloIpv4(pattern), m = quilloIpv4(mask);
  if (a === null || p === null || m === null) return false;
  var hi = function (x) { return Math.floor(x / 65536); }, lo = function (x) { return x % 65536; };
  return (hi(a) & hi(m)) === (hi(p) & hi(m)) && (lo(a) & lo(m)) === (lo(p) & lo(m));
}
function shExpMatch(str, shexp) {
  var re = String(shexp).replace(/[.+^${}()|[\]\\\/]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + re + '$').test(String(str));
}
function quilloArgs(args) {
  var list = [], gmt = args.length > 0 && args[args.length - 1] === 'GMT';
  for (var i = 0; i < (gmt ? args.length - 1 : args.length); i++) list.push(args[i]);
  var d = new Date();
  return { list: list, day: gmt ? d.getUTCDay() : d.getDay(), date: gmt ? d.getUTCDate() : d.getDate(),
           month: gmt ? d.getUTCMonth() : d.getMonth(), year: gmt ? d.getUTCFullYear() : d.getFullYear(),
           seconds: gmt ? d.getUTCHours() * 3600 + d.getUTCMinutes() * 60 + d.getUTCSeconds()
                        : d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds() };
}
function quilloWithin(now, lo, hi, wraps) { return lo <= hi ? (now >= lo && now <= hi) : (wraps && (now >= lo || now <= hi)); }
function weekdayRange() {
  var t = quilloArgs(arguments), a = t.list;
  var w1 = quilloDays.indexOf(String(a[0]).toUpperCase());
  if (w1 < 0) return false;
  if (a.length < 2) return t.day === w1;
  var w2 = quilloDays.indexOf(String(a[1]).toUpperCase());
  return w2 >= 0 && quilloWithin(t.day, w1, w2, true);
}
function dateRange() {
  var t = quilloArgs(arguments), a = t.list;
  var kind = function (v) {
    if (typeof v === 'string' && quilloMonths.indexOf(v.toUpperCase()) >= 0) return 'month';
    return Number(v) > 31 ? 'year' : 'date';
  };
  var value = function (v, k) { return k === 'month' ? quilloMonths.indexOf(String(v).toUpperCase()) : Number(v); };
  if (a.length === 1) { var k = kind(a[0]); return t[k] === value(a[0], k); }
  if (a.length !== 2 && a.length !== 4 && a.length !== 6) return false;
  var half = a.length / 2, order = ['year', 'month', 'date'], lo = 0, hi = 0, now = 0, yearGiven = false;
  for (var o = 0; o < 3; o++) {
    for (var i = 0; i < half; i++) {
      if (kind(a[i]) !== order[o]) continue;
      if (kind(a[half + i]) !== order[o]) return false;
      lo = lo * 10000 + value(a[i], order[o]); hi = hi * 10000 + value(a[half + i], order[o]);
      now = now * 10000 + t[order[o]];
      if (order[o] === 'year') yearGiven = true;
    }
  }
  return quilloWithin(now, lo, hi, !yearGiven);
}
function timeRange() {
  var t = quilloArgs(arguments), a = t.list, n = [];
  for (var i = 0; i < a.length; i++) n.push(Number(a[i]));
  if (n.length === 1) return Math.floor(t.seconds / 3600) === n[0];
  if (n.length === 2) return quilloWithin(t.seconds, n[0] * 3600, n[1] * 3600, true);
  if (n.length === 4) return quilloWithin(t.seconds, n[0] * 3600 + n[1] * 60, n[2] * 3600 + n[3] * 60, true);
  if (n.length === 6)
    return quilloWithin(t.seconds, n[0] * 3600 + n[1] * 60 + n[2], n[3] * 3600 + n[4] * 60 + n[5], true);
  return false;
}
function alert(message) { quilloLog(String(message)); }
)js";

// Answers dnsResolve with one IPv4 address as text, or null when the lookup fails. isResolvable
// and isInNet test for null with ===, so undefined would count as a resolved host. Returning 1
// tells Duktape that the value on top of the stack is the result.
duk_ret_t dns_resolve(duk_context* ctx) {
    const char* host = duk_safe_to_string(ctx, 0);
    addrinfo hints{};
    // Asking for IPv4 alone makes the cast to sockaddr_in below valid, and quilloIpv4 reads only
    // dotted IPv4 text. Of several addresses the first one returned is used.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        duk_push_null(ctx);
        return 1;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    // The address is already copied into text. duk_push_string can leave by a long jump when
    // memory runs out, which would skip a free placed after it.
    freeaddrinfo(found);
    duk_push_string(ctx, text);
    return 1;
}

// The address the system would send from: a UDP socket "connected" to a documentation address
// sends nothing but has a local address picked by the routing table.
duk_ret_t my_ip_address(duk_context* ctx) {
    // Loopback stays the answer whenever a step below fails, so a script gets an IPv4 string even
    // on a machine without a route.
    std::string answer = "127.0.0.1";
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) answer = text;
        }
        ::close(fd);
    }
    duk_push_string(ctx, answer.c_str());
    return 1;
}

// Backs the script's alert. Messages go to standard error because standard output carries the
// proxy answer; returning 0 gives the script undefined.
duk_ret_t log_line(duk_context* ctx) {
    std::fprintf(stderr, "%s\n", duk_safe_to_string(ctx, 0));
    return 0;
}

// Sets the soft and the hard limit to the same value, so an unprivileged process cannot raise its
// limit again.
void cap(int resource, rlim_t value) {
    rlimit limit{value, value};
    setrlimit(resource, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL HOST < script\n", argv[0]);
        return 2;
    }
    // Both caps come before the script is read, so its text already counts towards the 1 GiB of
    // address space (1 << 30 = 1,073,741,824 bytes).
    cap(RLIMIT_AS, rlim_t{1} << 30);
    // Counts seconds of processor time, not of waiting: an endless loop ends here, while a script
    // blocked in getaddrinfo uses hardly any and is left to the parent.
    cap(RLIMIT_CPU, 30);
    // Reads the raw input, white space included. The extra parentheses keep the line from being
    // parsed as a function declaration.
    std::string script((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

    duk_context* ctx = duk_create_heap_default();
    if (!ctx) return 1;
    // The last argument fixes the argument count: Duktape fills a missing one with undefined and
    // drops extras, so index 0 exists in dns_resolve even for a bare dnsResolve(). Storing the
    // global pops the function.
    duk_push_c_function(ctx, dns_resolve, 1);
    duk_put_global_string(ctx, "dnsResolve");
    duk_push_c_function(ctx, my_ip_address, 0);
    duk_put_global_string(ctx, "myIpAddress");
    duk_push_c_function(ctx, log_line, 1);
    duk_put_global_string(ctx, "quilloLog");
    // The helpers run before the script from standard input, so its top-level code can call them
    // and its own function of the same name replaces a helper. A nonzero result leaves the error
    // on the stack in place of the value.
    if (duk_peval_string(ctx, kStandardFunctions) != 0) {
        std::fprintf(stderr, "%s\n", duk_safe_to_string(ctx, -1));
        return 1;
    }
    duk_pop(ctx);
    // The explicit length keeps a NUL byte in the input from cutting the script short. This runs
    // the top-level code, which must leave FindProxyForURL as a global.
    if (duk_peval_lstring(ctx, script.data(), script.size()) != 0) {
        std::fprintf(stderr, "%s\n", duk_safe_to_string(ctx, -1));
        return 1;
    }
    duk_pop(ctx);
    // A global of that name that is no function is refused too. The function stays on the stack,
    // where duk_pcall expects it below its arguments.
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
        std::fprintf(stderr, "the script has no FindProxyForURL\n");
        return 1;
    }
    duk_push_string(ctx, argv[1]);
    duk_push_string(ctx, argv[2]);
    // Replaces the function and both arguments with one value, the result or the thrown error, so
    // a script error becomes a message and exit code 1 instead of an abort.
    if (duk_pcall(ctx, 2) != 0) {
        std::fprintf(stderr, "%s\n", duk_safe_to_string(ctx, -1));
        return 1;
    }
    // Any returned value is turned into text, so a script function without a return statement
    // prints "undefined" and still exits with 0.
    std::printf("%s\n", duk_safe_to_string(ctx, -1));
    duk_destroy_heap(ctx);
    return 0;
}
