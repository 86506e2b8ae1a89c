/*
 * Runs a node script as a child process that accepts TLS connections and is given the backend's
 * port. Certificate files are written to a folder of its own first, then the script is started
 * with their paths, and its diagnostics tell the chosen port and, later, each connection. The
 * destructor ends the process before it deletes the folder.
 */
#include "support/h2_front.h"

#include <stdlib.h>

#include <fstream>

#include <fmt/format.h>

#include "support/test_certificates.h"

namespace quillo::test {
namespace fs = std::filesystem;

namespace {
// Closing before the check matters: buffered text is written out then, and a failure shows in the
// stream's state.
Status write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) return fail("Could not write {}", path.string());
    return {};
}
}  // namespace

Result<std::unique_ptr<H2Front>> H2Front::start(int backend_port) {
    // Held from the start, so that an early return runs the destructor, which copes with a missing
    // folder or process.
    std::unique_ptr<H2Front> f(new H2Front());
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "quillo-h2-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) return fail("Could not create a folder for the HTTP/2 front.");
    f->dir_ = pattern;
    auto ca = TRY(TestCertificateAuthority::create());
    auto leaf = TRY(ca.issue_server_certificate());
    f->ca_file_ = f->dir_ / "ca.pem";
    TRY(write_text(f->ca_file_, ca.pem()));
    TRY(write_text(f->dir_ / "cert.pem", leaf.certificate_pem));
    TRY(write_text(f->dir_ / "key.pem", leaf.key_pem));

    const fs::path script = fs::path(QUILLO_SOURCE_DIR) / "tests/support/tools/h2_front.mjs";
    f->node_ = std::make_unique<RunningProgram>(TRY(RunningProgram::start(
        "/usr/bin/node", process::Environment::exact({}),
        {script.string(), (f->dir_ / "cert.pem").string(), (f->dir_ / "key.pem").string(), std::to_string(backend_port)})));
    std::string port;
    const bool ready = f->node_->wait_for(
        [&](const std::string& err) {
            // Waits for the line's end as well, so a port that arrived in part is not taken:
            // "listening 451" goes on waiting, "listening 45123\n" gives "45123".
            auto at = err.find("listening ");
            auto end = at == std::string::npos ? at : err.find('\n', at);
            if (end == std::string::npos) return false;
            port = err.substr(at + 10, end - at - 10);
            return true;
        },
        std::chrono::seconds(20));
    if (!ready) return fail("The HTTP/2 front did not start: {}", f->node_->err());
    f->port_ = std::stoi(port);
    return f;
}

H2Front::~H2Front() {
    if (node_) (void)node_->child().terminate(std::chrono::milliseconds(2'000));
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string H2Front::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

std::size_t H2Front::connections() {
    // Takes in lines still on their way before counting, so a call may last about this long.
    node_->read_for(std::chrono::milliseconds(100));
    return node_->count("connection\n");
}

}  // namespace quillo::test
