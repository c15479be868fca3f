/*
 * Builds small private certificate authorities in memory and writes what TLS servers and clients
 * need as PEM files. The constructor makes a temporary folder, then the trusted CA with its file
 * and hashed folder, then a second CA that goes into neither, and last four server identities
 * through one lambda that signs with either CA. The object keeps paths, not keys or certificates,
 * and its destructor removes the folder, so a path is of use only while the object lives.
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace tessel::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

constexpr long kDay = 24 * 3600;
// The IP entries stand beside the DNS one because a client that connects by address is matched
// against IP entries, not DNS names. The last entry is the prefix `IP:` followed by `::1`.
constexpr const char* kLoopbackNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

Key NewKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("test PKI: no key");
    return key;
}

void AddExtension(X509* cert, X509V3_CTX& context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error("test PKI: bad extension");
    // The certificate stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by the issuer (itself when there is none), valid from
// `from` to `to` seconds from now. A CA when `alt_names` is empty.
Cert MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                     const char* alt_names, long from, long to) {
    // Raised before use, so the first certificate gets 1001 and the next 1002; one issuer must not
    // give the same serial to two certificates.
    static long serial = 1000;
    Cert cert(X509_new());
    X509* x = cert.get();
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tessel tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // The name is copied, so the subject must be complete by now.
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    // A null pointer is what selects a CA; an empty string would take the server branch.
    const bool ca = alt_names == nullptr;
    AddExtension(x, context, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    AddExtension(x, context, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    // Hashes the public key, which therefore has to be set first. The authority identifier below
    // is taken from this extension in the issuer's certificate.
    AddExtension(x, context, NID_subject_key_identifier, "hash");
    if (!ca) {
        AddExtension(x, context, NID_authority_key_identifier, "keyid");
        AddExtension(x, context, NID_ext_key_usage, "serverAuth");
        AddExtension(x, context, NID_subject_alt_name, alt_names);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    if (X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
        throw std::runtime_error("test PKI: signing failed");
    return cert;
}

void WriteCertificates(const std::string& path, std::initializer_list<X509*> certs) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("test PKI: cannot write " + path);
    for (X509* cert : certs) PEM_write_X509(file, cert);
    std::fclose(file);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("test PKI: cannot write " + path);
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

}  // namespace

const TestPki& TestPki::Shared() {
    // Concurrent first calls wait for a single construction; if it throws, the next call tries
    // again.
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessel-pki-XXXXXX";
    // Replaces the six X characters in place, so the pattern becomes the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test PKI: no folder");
    folder_ = pattern;

    const Key ca_key = NewKey();
    const Cert ca = MakeCertificate(ca_key.get(), "tessel test CA", nullptr, nullptr, nullptr,
                                    -kDay, 30 * kDay);
    ca_file_ = folder_ + "/ca.pem";
    WriteCertificates(ca_file_, {ca.get()});
    ca_folder_ = folder_ + "/ca-folder";
    std::filesystem::create_directory(ca_folder_);
    // OpenSSL finds a CA in a folder by its subject name hash, as eight hex digits and a counter:
    // a hash of 0x1a2b3c gives `/001a2b3c.0`.
    char hash_name[32];
    std::snprintf(hash_name, sizeof hash_name, "/%08lx.0",
                  X509_NAME_hash_ex(X509_get_subject_name(ca.get()), nullptr, nullptr, nullptr));
    std::filesystem::copy_file(ca_file_, ca_folder_ + hash_name);

    const Key stranger_key = NewKey();
    const Cert stranger = MakeCertificate(stranger_key.get(), "tessel unknown CA", nullptr, nullptr,
                                          nullptr, -kDay, 30 * kDay);

    // The issuer must not be null, since it is written after the server's own certificate, the
    // order TLS expects. The CA keys stay in memory; just the server's key is written.
    const auto issue = [&](const char* tag, const char* names, long from, long to, X509* issuer,
                           EVP_PKEY* issuer_key) {
        const Key key = NewKey();
        const Cert cert = MakeCertificate(key.get(), tag, issuer, issuer_key, names, from, to);
        TlsIdentity identity{folder_ + "/" + tag + "-chain.pem", folder_ + "/" + tag + ".key"};
        WriteCertificates(identity.chain_file, {cert.get(), issuer});
        WriteKey(identity.key_file, key.get());
        return identity;
    };
    server_ = issue("localhost", kLoopbackNames, -kDay, 30 * kDay, ca.get(), ca_key.get());
    other_host_ = issue("other", "DNS:mail.example.org", -kDay, 30 * kDay, ca.get(), ca_key.get());
    // Began 30 days ago and ended one day ago; names and issuer are good, so the date alone is the
    // reason to refuse it.
    expired_ = issue("expired", kLoopbackNames, -30 * kDay, -kDay, ca.get(), ca_key.get());
    unknown_ca_ =
        issue("stranger", kLoopbackNames, -kDay, 30 * kDay, stranger.get(), stranger_key.get());
}

TestPki::~TestPki() {
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

}  // namespace tessel::test
