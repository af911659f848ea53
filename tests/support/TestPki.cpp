// Test certificate authority and certificates (see TestPki.h).
#include "support/TestPki.h"

#include "support/ScratchDir.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace postrix::test {
namespace {

namespace fs = std::filesystem;

// Deleter that lets a unique_ptr free an OpenSSL key at scope exit, including when check throws
// partway through building a certificate.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
// Closes the file at scope exit; for the PEM writers below, that is when buffered output reaches
// the file.
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns any failing OpenSSL or file step into an exception, so generation stops at the first
// failure instead of going on with a missing key or certificate.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test PKI: ") + what);
}

// The default mode truncates; writeCert passes "ab" to append a further certificate to a file
// already written.
std::unique_ptr<FILE, FileClose> openForWrite(const fs::path& p, const char* mode = "wb")
{
    std::unique_ptr<FILE, FileClose> f(std::fopen(p.c_str(), mode));
    check(f != nullptr, "file write");
    return f;
}

void writeKey(const fs::path& p, EVP_PKEY* key, const char* passPhrase = nullptr)
{
    auto f = openForWrite(p);
    // With no pass phrase the key is written unencrypted; with one, PEM_write_PrivateKey encrypts
    // it with AES-256-CBC under that phrase.
    const EVP_CIPHER* cipher = passPhrase ? EVP_aes_256_cbc() : nullptr;
    check(PEM_write_PrivateKey(f.get(), key, cipher, nullptr, 0, nullptr, const_cast<char*>(passPhrase)) == 1,
          "key write");
}

// The RSA key kept in the build tree, made by the first process that needs it. Processes
// that start together may each make one; each writes a file of its own and renames it into
// place, so a reader only ever sees a whole key.
Pkey rsaKey()
{
    const fs::path cached = fs::path(POSTRIX_BINARY_DIR) / "tests" / "test-server-rsa.key";
    // A key from an earlier run is reused only if it parses and is RSA; a missing, partial or
    // other-type file falls through to making a new key.
    if (std::unique_ptr<FILE, FileClose> f{std::fopen(cached.c_str(), "rb")}) {
        if (Pkey k{PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr)}; k && EVP_PKEY_is_a(k.get(), "RSA"))
            return k;
    }
    Pkey k(EVP_RSA_gen(2048));
    check(k != nullptr, "key generation");
    // Each process writes to the cached name plus its own pid, for example
    // test-server-rsa.key.4711, so two processes never write the same file.
    const fs::path mine = cached.string() + "." + std::to_string(::getpid());
    std::error_code ec;
    fs::create_directories(cached.parent_path(), ec);
    writeKey(mine, k.get());
    // The rename replaces whatever key another process put there meanwhile; if it fails, the
    // private file is removed. Either way this process returns its own key, and all of its
    // certificates use that key.
    fs::rename(mine, cached, ec);
    if (ec)
        fs::remove(mine, ec);
    return k;
}

// Much faster to make than RSA; used wherever the key type does not show.
Pkey ecKey()
{
    Pkey k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation");
    return k;
}

// Builds one X.509 v3 extension from its text form; the issuer and subject are set on the context
// so that values such as "hash" for the subject key identifier can be computed.
void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

struct CertRequest {
    std::string commonName;
    std::string subjectAltName; // empty: none
    // Offsets in days from now: by default a certificate became valid one day ago and stays valid
    // for 365 days.
    long notBeforeDays = -1;
    long notAfterDays = 365;
    bool isCa = false;
};

// Issues a certificate for key; a null issuer makes it self-signed.
Cert makeCert(const CertRequest& want, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey)
{
    // Serials count up within the process, so every certificate made here gets a different serial
    // number.
    static long serial = 1;
    Cert cert(X509_new());
    // The value 2 means X.509 v3, which the extensions added below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Day offsets become seconds; the expired certificate's {-30, -1} gives a window from 30 days
    // ago to one day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), want.notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), want.notAfterDays * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Postrix Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(want.commonName.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (want.isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    }
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!want.subjectAltName.empty())
        addExtension(cert.get(), signer, NID_subject_alt_name, want.subjectAltName.c_str());
    // X509_sign returns the signature length on success, so any positive value counts as success.
    check(X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

void writeCert(const fs::path& p, X509* cert, const char* mode = "wb")
{
    auto f = openForWrite(p, mode);
    check(PEM_write_X509(f.get(), cert) == 1, "certificate write");
}

TestPki generate(const fs::path& dir)
{
    TestPki pki;
    pki.dir = dir;
    pki.caCert = pki.dir / "ca.pem";
    pki.caDir = pki.dir / "cadir";
    pki.serverKey = pki.dir / "server.key";
    pki.goodCert = pki.dir / "good.pem";
    pki.expiredCert = pki.dir / "expired.pem";
    pki.selfSignedCert = pki.dir / "selfsigned.pem";
    pki.wrongNameCert = pki.dir / "wrongname.pem";
    pki.clientKeyEncrypted = pki.dir / "client.key";
    pki.clientCert = pki.dir / "client.pem";

    // The server key is RSA so that a TLS 1.2 summary names RSA key authentication.
    const Pkey caKey = ecKey();
    const Pkey serverKey = rsaKey();
    const Pkey clientKey = ecKey();
    // The CA is valid for 3650 days and marked CA:TRUE with certificate-signing key usage, so
    // verification accepts it as an issuer.
    const Cert ca = makeCert({"Postrix Test CA", "", -1, 3650, true}, caKey.get(), nullptr, nullptr);
    const std::string localSan = "DNS:localhost,IP:127.0.0.1";
    writeCert(pki.caCert, ca.get());
    fs::create_directory(pki.caDir);
    char hashName[32];
    // CA folders are searched by the subject name hash written as eight hex digits plus ".0", the
    // name OpenSSL's hashed-directory lookup looks for.
    std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(ca.get()));
    writeCert(pki.caDir / hashName, ca.get());

    writeKey(pki.serverKey, serverKey.get());
    // All four server certificates share the one RSA key, so any of them can be paired with
    // pki.serverKey.
    writeCert(pki.goodCert, makeCert({"localhost", localSan}, serverKey.get(), ca.get(), caKey.get()).get());
    writeCert(pki.expiredCert,
              makeCert({"localhost", localSan, -30, -1}, serverKey.get(), ca.get(), caKey.get()).get());
    writeCert(pki.selfSignedCert, makeCert({"localhost", localSan}, serverKey.get(), nullptr, nullptr).get());
    writeCert(pki.wrongNameCert,
              makeCert({"mail.other.test", "DNS:mail.other.test"}, serverKey.get(), ca.get(), caKey.get()).get());

    writeKey(pki.clientKeyEncrypted, clientKey.get(), TestPki::kClientPassPhrase);
    writeCert(pki.clientCert, makeCert({"postrix client", ""}, clientKey.get(), ca.get(), caKey.get()).get());
    // Appending the CA after the client certificate turns clientCert into a two-certificate chain
    // file.
    writeCert(pki.clientCert, ca.get(), "ab");
    return pki;
}

} // namespace

const TestPki& TestPki::instance()
{
    // The folder is removed at exit, after the files in it are no longer named.
    static const testenv::ScratchDir folder("postrix-pki");
    // A function-local static is initialised once, even with concurrent callers, so the PKI is
    // generated at most once per process.
    static const TestPki pki = generate(folder.dir());
    return pki;
}

// The files are copied rather than linked, so a test may damage its copy and call this again to
// restore it; overwrite_existing lets repeated calls succeed.
void TestPki::writePemFolder(const std::filesystem::path& base) const
{
    const fs::path pem = base / "PEM";
    fs::create_directories(pem);
    const auto over = fs::copy_options::overwrite_existing;
    fs::copy_file(clientKeyEncrypted, pem / "01key.pem", over);
    fs::copy_file(clientCert, pem / "01cert.pem", over);
    fs::copy_file(caCert, pem / "TrustedCABundle.pem", over);
    fs::create_directories(pem / "TrustedCaStore");
    // The CA file keeps its hash name in the copy, so TrustedCaStore still works as a hashed
    // lookup folder.
    fs::copy(caDir, pem / "TrustedCaStore", fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

} // namespace postrix::test
