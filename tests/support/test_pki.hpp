#pragma once
// Certificates for TLS tests, made with OpenSSL at run time in a temporary folder of their own
// (no key is ever committed): a private CA and server certificates it issues, plus odd ones
// that a client must refuse (another host name, expired, issued by a CA nobody trusts).
//
//   const TestPki& pki = TestPki::Shared();
//   ScriptedServer server({StartTls(pki.Server()), ...});
//   client.TlsCaFile(pki.CaFile());

#include <string>
#include <vector>

namespace tessel::test {

// A server's certificate chain and private key, as PEM files.
struct TlsIdentity {
    std::string chain_file;
    std::string key_file;
};

class TestPki {
  public:
    // One set per test program, made on first use, removed at exit.
    static const TestPki& Shared();

    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // The CA certificate to trust.
    const std::string& CaFile() const { return ca_file_; }
    // The folder holding CaFile under its hash name, for a client that takes a CA folder.
    const std::string& CaFolder() const { return ca_folder_; }
    // For localhost, 127.0.0.1 and ::1, valid now.
    const TlsIdentity& Server() const { return server_; }
    // Valid now, but for another host name only.
    const TlsIdentity& OtherHost() const { return other_host_; }
    // For localhost and 127.0.0.1, but expired yesterday.
    const TlsIdentity& Expired() const { return expired_; }
    // For localhost and 127.0.0.1, issued by a CA that CaFile does not hold.
    const TlsIdentity& UnknownCa() const { return unknown_ca_; }

  private:
    std::string folder_;
    std::string ca_file_;
    std::string ca_folder_;
    TlsIdentity server_;
    TlsIdentity other_host_;
    TlsIdentity expired_;
    TlsIdentity unknown_ca_;
};

}  // namespace tessel::test
