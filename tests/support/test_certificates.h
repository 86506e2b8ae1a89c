// A throw-away certificate authority and server certificates, made in memory when a test runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "quillo/common/result.h"

namespace quillo::test {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A certificate with its private key, both also as PEM text.
struct TestCertificate {
    X509Ptr certificate;
    PkeyPtr key;
    std::string certificate_pem;
    std::string key_pem;
};

struct ServerCertificateNames {
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1"};
};

class TestCertificateAuthority {
public:
    // A self-signed CA (P-256 key) valid from an hour ago for two days.
    static Result<TestCertificateAuthority> create(std::string common_name = "Quillo Test CA");

    // A leaf certificate for TLS servers, signed by this CA, naming the hosts in its
    // subject alternative names.
    Result<TestCertificate> issue_server_certificate(const ServerCertificateNames& names = {}) const;

    const TestCertificate& ca() const { return ca_; }
    const std::string& pem() const { return ca_.certificate_pem; }

private:
    TestCertificate ca_;
};

}  // namespace quillo::test
