// Certificates and keys made at test time with the OpenSSL API, once per test process, in a
// private temporary folder: a test CA, a good server certificate for localhost and
// 127.0.0.1, an expired one, a self-signed one, one for another name, and a client key
// encrypted with a pass phrase plus its certificate. Also the program's PEM folder layout.
// The server's RSA key is slow to make, and every test runs in a process of its own: it
// is made once per build tree and kept there (tests/test-server-rsa.key); the EC keys
// and all certificates are made anew in each process.
#pragma once

#include <filesystem>
#include <string>

namespace postrix::test {

struct TestPki {
    std::filesystem::path dir;
    std::filesystem::path caCert;             // the test CA (PEM)
    std::filesystem::path caDir;              // folder with the CA under its hash name
    std::filesystem::path serverKey;          // key of every server certificate below
    std::filesystem::path goodCert;           // localhost / 127.0.0.1, issued by the CA
    std::filesystem::path expiredCert;        // localhost, issued by the CA, expired
    std::filesystem::path selfSignedCert;     // localhost, self-signed
    std::filesystem::path wrongNameCert;      // mail.other.test, issued by the CA
    std::filesystem::path clientKeyEncrypted; // AES-encrypted with kClientPassPhrase
    std::filesystem::path clientCert;         // client certificate followed by the CA certificate

    static constexpr const char* kClientPassPhrase = "bluekite";

    // Generated on first use; the folder is removed when the process ends.
    static const TestPki& instance();

    // Writes the program's layout into base/PEM: 01key.pem, 01cert.pem, TrustedCABundle.pem,
    // TrustedCaStore/ (the same files as above).
    void writePemFolder(const std::filesystem::path& base) const;
};

} // namespace postrix::test
