// Builds and maintains the shared SSL_CTX of TSslContext (see SslContext.h).
#include "platform/net/SslContext.h"

#include "platform/net/TlsChannel.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace postrix {

// PEM text of DH parameters, in the same form that loadDhParams parses from SslDHParamLines
// through PEM_read_bio_Parameters.
const char* const kFfdhe4096ParamLines = "-----BEGIN DH PARAMETERS-----\n"
                                         "MIICCAKCAgEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
                                         "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
                                         "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
                                         "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
                                         "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
                                         "ssbzSibBsu/6iGtCOGEfz9zeNVs7ZRkDW7w09N75nAI4YbRvydbmyQd62R0mkff3\n"
                                         "7lmMsPrBhtkcrv4TCYUTknC0EwyTvEN5RPT9RFLi103TZPLiHnH1S/9croKrnJ32\n"
                                         "nuhtK8UiNjoNq8Uhl5sN6todv5pC1cRITgq80Gv6U93vPBsg7j/VnXwl5B0rZp4e\n"
                                         "8W5vUsMWTfT7eTDp5OWIV7asfV9C1p9tGHdjzx1VA0AEh/VbpX4xzHpxNciG77Qx\n"
                                         "iu1qHgEtnmgyqQdgCpGBMMRtx3j5ca0AOAkpmaMzy4t6Gh25PXFAADwqTs6p+Y0K\n"
                                         "zAqCkc3OyX3Pjsm1Wn+IpGtNtahR9EGC4caKAH5eZV9q//////////8CAQI=\n"
                                         "-----END DH PARAMETERS-----\n";

namespace {

// Deleters for unique_ptr, so every early return or exception thrown by fail() frees the OpenSSL
// objects in the loaders below.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Formats a value as at least eight upper-case hex digits, zero-padded; for example 0x1F gives
// "0000001F".
std::string hex8(unsigned long v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lX", v);
    return buf;
}

// Every error in context building leaves through this SslContextException. A half-built context
// held in a local unique_ptr is then freed on the way out.
[[noreturn]] void fail(const std::string& text) { throw SslContextException(text); }

// The path of the libcrypto this process runs with, for the version error.
std::string loadedCryptoLibrary()
{
    // dladdr reports the shared object that holds OpenSSL_version_num, which is the libcrypto
    // actually mapped into the process. If it finds nothing, the generic name is used.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OpenSSL_version_num), &info) != 0 && info.dli_fname)
        return info.dli_fname;
    return "libcrypto";
}

// The library is linked in; what remains of "loading" it is the run-time version check
// (the headers and the library a binary meets need not match) and its initialisation.
void ensureOpenSslLoaded()
{
    // A function-local static runs the check and the initialisation once per process. If the
    // lambda throws, the static stays uninitialised, so the next call runs it again.
    static const bool loaded = [] {
        checkOpenSslVersion(OpenSSL_version_num(), loadedCryptoLibrary());
        if (OPENSSL_init_ssl(0, nullptr) != 1)
            fail("Unable to initialise OpenSSL");
        return true;
    }();
    (void)loaded;
}

// Reads a whole file for the key or certificate loaders, with their distinct texts for a
// missing, unreadable and empty file.
std::string readWholeFile(const std::string& name)
{
    std::error_code ec;
    // The error_code overload does not throw. A missing path, or one that names a directory, both
    // give "File not found".
    if (!std::filesystem::is_regular_file(name, ec))
        fail("File not found \"" + name + "\"");
    std::ifstream in(name, std::ios::binary);
    if (!in)
        fail("Error on opening file \"" + name + "\"");
    // Reads the file in binary mode, so the PEM text reaches the memory BIO byte for byte.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.empty())
        fail("File empty \"" + name + "\"");
    return content;
}

BioPtr memoryBio(const std::string& content)
{
    // The BIO reads straight from content's buffer, so the string must outlive the BIO; each
    // caller keeps both as locals in the same scope.
    return BioPtr(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// Hands OpenSSL the pass phrase from userdata, cut to the buffer size it offers. A 40-byte phrase
// with size 32 yields 32 bytes. The return value is the length, so no terminating zero is written.
int passPhraseCallback(char* buf, int size, int /*rwflag*/, void* userdata)
{
    const auto* phrase = static_cast<const std::string*>(userdata);
    const int n = std::min(size, static_cast<int>(phrase->size()));
    std::copy_n(phrase->data(), n, buf);
    return n;
}

// PEM block names that hold an X.509 certificate. Other blocks, such as a private key in the same
// file, are skipped by loadCertificate.
bool isCertificateBlock(const char* name)
{
    const std::string n = name;
    return n == "CERTIFICATE" || n == "X509 CERTIFICATE" || n == "TRUSTED CERTIFICATE";
}

} // namespace

std::string takeOpenSslErrorText()
{
    // ERR_get_error yields the oldest error first. Draining the whole queue keeps the text of the
    // newest error and leaves the queue empty. An empty queue returns an empty string.
    unsigned long last = 0;
    while (const unsigned long e = ERR_get_error())
        last = e;
    if (last == 0)
        return {};
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

void checkOpenSslVersion(unsigned long version, const std::string& fileName)
{
    // The bounds are inclusive. The failure text places old and new version and the library path
    // on separate CRLF-terminated lines.
    if (version >= kMinOpenSslVersion && version <= kMaxOpenSslVersion)
        return;
    fail("Unsupported OpenSSL version (0x" + hex8(version) + ") !\r\n" + "Supported versions are 0x" +
         hex8(kMinOpenSslVersion) + " - 0x" + hex8(kMaxOpenSslVersion) + "\r\n" + "FileName: " + fileName);
}

void TSslContext::CtxDeleter::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

TSslContext::TSslContext() = default;
TSslContext::~TSslContext() = default;

// Maps the class's own mode flags to OpenSSL bits. With SslVerifyPeer false the modes are ignored.
// With it true but no mode flags set, the result is 0, the same as SSL_VERIFY_NONE.
int TSslContext::verifyModeBits() const
{
    if (!SslVerifyPeer)
        return SSL_VERIFY_NONE;
    int mode = 0;
    if (SslVerifyPeerModes & SslVerifyMode_PEER)
        mode |= SSL_VERIFY_PEER;
    if (SslVerifyPeerModes & SslVerifyMode_FAIL_IF_NO_PEER_CERT)
        mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (SslVerifyPeerModes & SslVerifyMode_CLIENT_ONCE)
        mode |= SSL_VERIFY_CLIENT_ONCE;
    return mode;
}

void TSslContext::InitContext()
{
    // Idempotent: once ctx_ is set, later calls do nothing. A failed build leaves ctx_ empty, so
    // the next call starts over.
    if (ctx_)
        return;
    ensureOpenSslLoaded();
    // Clears stale errors, so takeOpenSslErrorText in the loaders reports only errors from this
    // build.
    ERR_clear_error();
    std::unique_ptr<ssl_ctx_st, CtxDeleter> ctx(SSL_CTX_new(TLS_method()));
    if (!ctx)
        fail("Failed to initialize context");
    // Each loader runs only when its setting is non-empty. Any of them may throw, and the local
    // ctx is then freed without being published to ctx_.
    applyVersionsAndCiphers(ctx.get());
    if (!privKeyFile_.empty())
        loadPrivateKey(ctx.get());
    if (!certFile_.empty())
        loadCertificate(ctx.get());
    if (!caFile_.empty() || !caPath_.empty())
        loadVerifyLocations(ctx.get());
    if (!SslDHParamLines.empty())
        loadDhParams(ctx.get());
    // A null callback leaves the chain decision to OpenSSL's built-in verification.
    SSL_CTX_set_verify(ctx.get(), verifyModeBits(), nullptr);
    SSL_CTX_set_verify_depth(ctx.get(), SslVerifyDepth);
    if (SslVerifyFlags != 0)
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), SslVerifyFlags);
    if (SslCheckHostFlags != 0)
        X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx.get()), SslCheckHostFlags);
    SSL_CTX_sess_set_cache_size(ctx.get(), SslSessionCacheSize);
    if (SslSessionTimeout > 0)
        SSL_CTX_set_timeout(ctx.get(), SslSessionTimeout);
    // With no modes set, the library's default session cache mode stays. Otherwise each class flag
    // adds its OpenSSL counterpart.
    if (SslSessionCacheModes != 0) {
        long mode = 0;
        if (SslSessionCacheModes & sslSESS_CACHE_CLIENT)
            mode |= SSL_SESS_CACHE_CLIENT;
        if (SslSessionCacheModes & sslSESS_CACHE_SERVER)
            mode |= SSL_SESS_CACHE_SERVER;
        if (SslSessionCacheModes & sslSESS_CACHE_NO_AUTO_CLEAR)
            mode |= SSL_SESS_CACHE_NO_AUTO_CLEAR;
        if (SslSessionCacheModes & sslSESS_CACHE_NO_INTERNAL_LOOKUP)
            mode |= SSL_SESS_CACHE_NO_INTERNAL_LOOKUP;
        if (SslSessionCacheModes & sslSESS_CACHE_NO_INTERNAL_STORE)
            mode |= SSL_SESS_CACHE_NO_INTERNAL_STORE;
        SSL_CTX_set_session_cache_mode(ctx.get(), mode);
    }
    TlsChannel::ReportSessionsOf(ctx.get());
    // ctx_ is assigned only after every step succeeded, so a non-null ctx_ always holds a fully
    // configured context.
    ctx_ = std::move(ctx);
}

void TSslContext::applyVersionsAndCiphers(ssl_ctx_st* ctx) const
{
    SSL_CTX_set_security_level(ctx, static_cast<int>(SslSecLevel));
    // A range given upside down is ignored rather than leaving no version at all. The
    // library's own floor still applies (a build without SSL 3.0 never offers it).
    if (static_cast<int>(SslMaxVersion) >= static_cast<int>(SslMinVersion)) {
        SSL_CTX_set_min_proto_version(ctx, static_cast<int>(SslMinVersion));
        SSL_CTX_set_max_proto_version(ctx, static_cast<int>(SslMaxVersion));
    }
    // SSL_CTX_set_options returns the resulting option mask. If any requested bit is missing from
    // it, the library refused that option and the build fails.
    if (SslOptions != 0 && (SSL_CTX_set_options(ctx, SslOptions) & SslOptions) != SslOptions)
        fail("Failed to set context options");
    if (SslCipherList.empty())
        fail("Cipher list empty");
    // This list covers TLS 1.2 and below; TLS 1.3 suites stay at the library's defaults.
    if (SSL_CTX_set_cipher_list(ctx, SslCipherList.c_str()) != 1) {
        ERR_clear_error();
        fail("Error loading cipher list");
    }
}

void TSslContext::loadPrivateKey(ssl_ctx_st* ctx) const
{
    const std::string content = readWholeFile(privKeyFile_);
    ERR_clear_error();
    const BioPtr bio = memoryBio(content);
    std::string phrase = passPhrase_;
    // The phrase is copied, because the callback receives a non-const pointer through a void*. The
    // key may be encrypted or not; an unencrypted key never calls the callback.
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, passPhraseCallback, &phrase));
    if (!key)
        fail("Can't read private key lines: " + takeOpenSslErrorText());
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        ERR_clear_error();
        fail("Can't read add private key to context");
    }
}

void TSslContext::loadCertificate(ssl_ctx_st* ctx) const
{
    const std::string content = readWholeFile(certFile_);
    ERR_clear_error();
    const BioPtr bio = memoryBio(content);
    std::vector<X509Ptr> certs;
    std::string reasons;
    // Walks every PEM block in the file. A read that fails ends the loop, and the error it queues
    // (end of data included) is cleared.
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            ERR_clear_error(); // the end of the PEM blocks
            break;
        }
        if (isCertificateBlock(name)) {
            const unsigned char* p = data;
            X509Ptr cert(d2i_X509(nullptr, &p, len));
            if (cert)
                certs.push_back(std::move(cert));
            else
                reasons += (reasons.empty() ? "" : ", ") + takeOpenSslErrorText();
        }
        // PEM_read_bio allocates name, header and data for each block, so they are freed whether
        // or not the block was a certificate.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    if (!reasons.empty())
        fail("Error on reading certificate file - " + reasons + " - " + certFile_);
    if (certs.empty())
        fail("Error on reading certificate lines - No PEM Content Found");
    // The first certificate in the file becomes the context's own certificate. Every later one
    // goes into the verification store. For a file holding cert, key, cert, the second cert lands
    // in the store.
    if (SSL_CTX_use_certificate(ctx, certs.front().get()) != 1) {
        ERR_clear_error();
        fail("Can't add certificate to context");
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (auto it = std::next(certs.begin()); it != certs.end(); ++it) {
        if (X509_STORE_add_cert(store, it->get()) != 1) {
            ERR_clear_error();
            fail("Can't add certificate to context");
        }
    }
}

void TSslContext::loadVerifyLocations(ssl_ctx_st* ctx) const
{
    std::error_code ec;
    // Existence is checked first so that a missing file and a missing directory get their own
    // messages. An empty setting passes nullptr to OpenSSL.
    if (!caFile_.empty() && !std::filesystem::is_regular_file(caFile_, ec))
        fail("File not found \"" + caFile_ + "\"");
    if (!caPath_.empty() && !std::filesystem::is_directory(caPath_, ec))
        fail("Directory not found \"" + caPath_ + "\"");
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(ctx, caFile_.empty() ? nullptr : caFile_.c_str(),
                                      caPath_.empty() ? nullptr : caPath_.c_str()) != 1) {
        ERR_clear_error();
        fail("Can't read CA File \"" + caFile_ + "\" or " + "CA Path \"" + caPath_ + "\"");
    }
}

void TSslContext::loadDhParams(ssl_ctx_st* ctx) const
{
    ERR_clear_error();
    const BioPtr bio = memoryBio(SslDHParamLines);
    PkeyPtr params(PEM_read_bio_Parameters(bio.get(), nullptr));
    // The set0 call takes ownership only on success. On failure, params is still owned here and
    // freed when fail() throws.
    if (!params || SSL_CTX_set0_tmp_dh_pkey(ctx, params.get()) != 1)
        fail("Error on reading DH parameters - " + takeOpenSslErrorText());
    (void)params.release(); // the context owns them now
}

// The file settings: only a different value does anything, and only a built context needs
// the file loaded at once; before that InitContext reads every file in its order.
void TSslContext::setSslPrivKeyFile(const std::string& name)
{
    // On a built context, clearing a setting to empty only records the value; what was already
    // loaded stays in the context.
    if (name == privKeyFile_)
        return;
    privKeyFile_ = name;
    if (ctx_ && !name.empty())
        loadPrivateKey(ctx_.get());
}

void TSslContext::setSslPassPhrase(const std::string& phrase)
{
    if (phrase == passPhrase_)
        return;
    passPhrase_ = phrase;
    // A new pass phrase only matters for a key file, so it reloads that key on a built context.
    if (ctx_ && !privKeyFile_.empty())
        loadPrivateKey(ctx_.get());
}

void TSslContext::setSslCertFile(const std::string& name)
{
    if (name == certFile_)
        return;
    certFile_ = name;
    if (ctx_ && !name.empty())
        loadCertificate(ctx_.get());
}

void TSslContext::setSslCAFile(const std::string& name)
{
    if (name == caFile_)
        return;
    caFile_ = name;
    // loadVerifyLocations passes caFile_ and caPath_ together, so changing one reloads with the
    // current value of the other.
    if (ctx_ && !name.empty())
        loadVerifyLocations(ctx_.get());
}

void TSslContext::setSslCAPath(const std::string& path)
{
    if (path == caPath_)
        return;
    caPath_ = path;
    if (ctx_ && !path.empty())
        loadVerifyLocations(ctx_.get());
}

} // namespace postrix
