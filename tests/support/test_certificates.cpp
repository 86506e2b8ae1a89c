/*
 * Builds a throwaway certificate authority in memory and lets it issue server certificates for
 * given DNS names and IP addresses. Both kinds take the same path: a new key, an unsigned
 * certificate with subject and validity, then the issuer name, the extensions, the signature, and
 * last the PEM text. The signature covers everything set before it, so any new field or extension
 * has to go in ahead of the signing call. OpenSSL failures come back as error results carrying the
 * library's message.
 */
#include "support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace quillo::test {
namespace {

// Reports the oldest queued OpenSSL error and empties the queue, so that a later failure does not
// show a stale cause. With nothing queued, the text is just what.
std::string openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Copies the text out, because the memory still belongs to the BIO and goes with it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

Result<PkeyPtr> make_key() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return fail(openssl_error("Could not generate a test key"));
    return key;
}

// Builds the extension from OpenSSL's configuration syntax. The context supplies what some values
// are computed from: "hash" uses the subject's public key, and "keyid" the issuer's key
// identifier. The certificate must therefore have its key already; for a self-signed one, cert and
// issuer are the same.
Status add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return fail(openssl_error(fmt::format("Could not build extension {}", value)));
    // The certificate stores its own copy (-1 appends it), so ext is freed whether or not this
    // worked.
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1) return fail(openssl_error("Could not add a certificate extension"));
    return {};
}

// Leaves the issuer, the extensions and the signature to the caller; the result is not usable as a
// certificate until those are added.
Result<X509Ptr> make_certificate(EVP_PKEY* key, const std::string& common_name) {
    X509Ptr cert(X509_new());
    if (!cert) return fail(openssl_error("Could not allocate a certificate"));
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);

    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return fail(openssl_error("No random serial"));
    serial_bytes[0] &= 0x7f;  // keep the serial positive
    BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    // Writes into the certificate's own serial number object, so nothing has to be set back.
    // BN_free accepts the null of a failed conversion.
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
        BN_free(bn);
        return fail(openssl_error("Could not set the serial number"));
    }
    BN_free(bn);

    // Backdated so that small clock differences between processes never matter.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Two days from now, 172800 seconds; a certificate kept longer than that expires.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    if (X509_set_pubkey(cert.get(), key) != 1) return fail(openssl_error("Could not set the public key"));

    // This name is the certificate's own, not a copy: entries added to it take effect directly,
    // and it must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Quillo Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

// Needs the finished, signed certificate, as the text is a snapshot. The key is written without a
// cipher, so it loads without a passphrase.
Status fill_pem(TestCertificate& out) {
    std::unique_ptr<BIO, BioDeleter> cert_bio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioDeleter> key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), out.certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), out.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(openssl_error("Could not write PEM"));
    out.certificate_pem = bio_text(cert_bio.get());
    out.key_pem = bio_text(key_bio.get());
    return {};
}

}  // namespace

Result<TestCertificateAuthority> TestCertificateAuthority::create(std::string common_name) {
    TestCertificateAuthority authority;
    TestCertificate& ca = authority.ca_;
    ca.key = TRY(make_key());
    ca.certificate = TRY(make_certificate(ca.key.get(), common_name));
    X509* cert = ca.certificate.get();
    // Issuer equal to subject makes this a self-signed root.
    if (X509_set_issuer_name(cert, X509_get_subject_name(cert)) != 1)
        return fail(openssl_error("Could not set the issuer"));
    TRY(add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE"));
    TRY(add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign"));
    // Server certificates issued later take their authority key identifier from this one.
    TRY(add_extension(cert, cert, NID_subject_key_identifier, "hash"));
    // X509_sign returns the signature's size, so 0 is the failure value.
    if (X509_sign(cert, ca.key.get(), EVP_sha256()) == 0) return fail(openssl_error("Could not sign the CA"));
    TRY(fill_pem(ca));
    return authority;
}

Result<TestCertificate> TestCertificateAuthority::issue_server_certificate(const ServerCertificateNames& names) const {
    if (names.dns_names.empty() && names.ip_addresses.empty())
        return fail("A server certificate needs at least one name.");
    TestCertificate leaf;
    leaf.key = TRY(make_key());
    // The common name is the first DNS name, or the first IP address when there are no DNS names.
    const std::string& cn = names.dns_names.empty() ? names.ip_addresses.front() : names.dns_names.front();
    leaf.certificate = TRY(make_certificate(leaf.key.get(), cn));
    X509* cert = leaf.certificate.get();
    if (X509_set_issuer_name(cert, X509_get_subject_name(ca_.certificate.get())) != 1)
        return fail(openssl_error("Could not set the issuer"));

    std::string san;
    for (const auto& dns : names.dns_names) san += fmt::format("{}DNS:{}", san.empty() ? "" : ",", dns);
    for (const auto& ip : names.ip_addresses) san += fmt::format("{}IP:{}", san.empty() ? "" : ",", ip);
    TRY(add_extension(cert, ca_.certificate.get(), NID_basic_constraints, "critical,CA:FALSE"));
    TRY(add_extension(cert, ca_.certificate.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
    TRY(add_extension(cert, ca_.certificate.get(), NID_ext_key_usage, "serverAuth"));
    TRY(add_extension(cert, ca_.certificate.get(), NID_subject_key_identifier, "hash"));
    // With "always", building the extension fails if the authority's key identifier cannot be
    // read, instead of leaving it out.
    TRY(add_extension(cert, ca_.certificate.get(), NID_authority_key_identifier, "keyid:always"));
    TRY(add_extension(cert, ca_.certificate.get(), NID_subject_alt_name, san));
    // Signed with the authority's key, not the leaf's own, which is what lets a client that trusts
    // the authority verify it.
    if (X509_sign(cert, ca_.key.get(), EVP_sha256()) == 0)
        return fail(openssl_error("Could not sign the server certificate"));
    TRY(fill_pem(leaf));
    return leaf;
}

}  // namespace quillo::test
