// The TLS context of the SMTP client: protocol range, security level, ciphers, the client's
// key and certificate, the trusted CA locations and the verification policy, held in one
// OpenSSL SSL_CTX that every connection of the run shares.
//
// Promises: the context is built lazily by the first handshake (`InitContext`) and then kept
// for the life of the object; a failed build leaves it unbuilt, so the next handshake retries
// from the start. File names are used as given, so relative names resolve against the current
// directory at the moment they are loaded. Every failure raises SslContextException with the
// operator-facing text that names the file or the library's reason.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace postrix {

class SslContextException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// TLS protocol versions by their wire numbers; sslVerMax is the highest the build knows.
enum class TSslVersion : int {
    sslVerSSL3 = 0x0300,
    sslVerTLS1 = 0x0301,
    sslVerTLS1_1 = 0x0302,
    sslVerTLS1_2 = 0x0303,
    sslVerTLS1_3 = 0x0304,
    sslVerMax = 0x0304,
};

// OpenSSL security levels 0..5.
enum class TSslSecLevel : int {
    sslSecLevelAny,
    sslSecLevel80bits,
    sslSecLevel112bits,
    sslSecLevel128bits,
    sslSecLevel192bits,
    sslSecLevel256bits,
};

// The verification modes, as a set held in bits.
enum TSslVerifyPeerMode : unsigned {
    SslVerifyMode_NONE = 0,
    SslVerifyMode_PEER = 1u << 0,
    SslVerifyMode_FAIL_IF_NO_PEER_CERT = 1u << 1,
    SslVerifyMode_CLIENT_ONCE = 1u << 2,
};

// Session-cache modes as a set of bits; an empty set leaves the library's mode alone.
enum TSslSessCacheMode : unsigned {
    sslSESS_CACHE_CLIENT = 1u << 0,
    sslSESS_CACHE_SERVER = 1u << 1,
    sslSESS_CACHE_NO_AUTO_CLEAR = 1u << 2,
    sslSESS_CACHE_NO_INTERNAL_LOOKUP = 1u << 3,
    sslSESS_CACHE_NO_INTERNAL_STORE = 1u << 4,
};

// Version bounds the program accepts at run time (1.1.1 up to any 3.x).
inline constexpr unsigned long kMinOpenSslVersion = 0x1010100FUL;
inline constexpr unsigned long kMaxOpenSslVersion = 0x3FFFFFFFUL;

// Empties this thread's OpenSSL error queue and returns the text of its latest entry
// (empty when there was none).
std::string takeOpenSslErrorText();

// Raises the "Unsupported OpenSSL version" error unless version lies within the bounds.
void checkOpenSslVersion(unsigned long version, const std::string& fileName);

// Diffie-Hellman parameters the program configures (RFC 7919 ffdhe4096: 4096-bit prime,
// generator 2). They only serve the server side of a handshake.
extern const char* const kFfdhe4096ParamLines;

class TSslContext {
public:
    TSslContext();
    ~TSslContext();
    TSslContext(const TSslContext&) = delete;
    TSslContext& operator=(const TSslContext&) = delete;

    // Builds the SSL_CTX once; later calls do nothing. Raises SslContextException.
    void InitContext();
    bool IsInitialized() const { return static_cast<bool>(ctx_); }
    // The live context; null until InitContext succeeded.
    ssl_ctx_st* handle() const { return ctx_.get(); }

    TSslVersion SslMinVersion = TSslVersion::sslVerSSL3;
    TSslVersion SslMaxVersion = TSslVersion::sslVerMax;
    TSslSecLevel SslSecLevel = TSslSecLevel::sslSecLevel80bits;
    std::string SslCipherList = "ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH";
    // OpenSSL SSL_OP_* bits, applied as they stand.
    std::uint64_t SslOptions = 0;
    // Verification is on by default: the chain is checked against the CA locations and the
    // connection's expected host name. Turning it off accepts any server certificate.
    bool SslVerifyPeer = true;
    unsigned SslVerifyPeerModes = SslVerifyMode_PEER;
    int SslVerifyDepth = 9;
    unsigned long SslVerifyFlags = 0;
    unsigned SslCheckHostFlags = 0;
    // Serve only the server side of a handshake; the program's parameters by default.
    std::string SslDHParamLines = kFfdhe4096ParamLines;
    long SslSessionCacheSize = 20480;
    long SslSessionTimeout = 0;
    unsigned SslSessionCacheModes = 0;

    // The file settings. Before the context is built they are only remembered; afterwards a
    // different value is loaded into the live context at once (and may raise).
    const std::string& SslPrivKeyFile() const { return privKeyFile_; }
    void setSslPrivKeyFile(const std::string& name);
    const std::string& SslPassPhrase() const { return passPhrase_; }
    void setSslPassPhrase(const std::string& phrase);
    const std::string& SslCertFile() const { return certFile_; }
    void setSslCertFile(const std::string& name);
    const std::string& SslCAFile() const { return caFile_; }
    void setSslCAFile(const std::string& name);
    const std::string& SslCAPath() const { return caPath_; }
    void setSslCAPath(const std::string& path);

    // The OpenSSL verify mode for a new connection: SslVerifyPeerModes while SslVerifyPeer
    // is on, SSL_VERIFY_NONE otherwise. Read per connection, so a change of SslVerifyPeer
    // takes effect on the next handshake without rebuilding the context.
    int verifyModeBits() const;

private:
    struct CtxDeleter {
        void operator()(ssl_ctx_st* ctx) const;
    };

    void loadPrivateKey(ssl_ctx_st* ctx) const;
    void loadCertificate(ssl_ctx_st* ctx) const;
    void loadVerifyLocations(ssl_ctx_st* ctx) const;
    void loadDhParams(ssl_ctx_st* ctx) const;
    void applyVersionsAndCiphers(ssl_ctx_st* ctx) const;

    std::unique_ptr<ssl_ctx_st, CtxDeleter> ctx_;
    std::string privKeyFile_;
    std::string passPhrase_;
    std::string certFile_;
    std::string caFile_;
    std::string caPath_;
};

} // namespace postrix
