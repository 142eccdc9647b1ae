// TLS over any Conn (OpenSSL 3 underneath, kept out of this header).
//
// TLSServer and TLSClient wrap a connection; the handshake runs on the
// first Read or Write, or on an explicit Handshake(ctx). A server's
// GetConfigForClient hook sees the parsed ClientHello (server name, ALPN
// protocols, versions, cipher suites, the connection) before anything else
// happens and may replace the configuration for that client or refuse it.
// Servers announce only the ALPN protocols their configuration lists (the
// product lists "http/1.1", so HTTP/2 is never offered).
//
// Errors: failures of the inner connection (time-outs, close, EOF) are
// returned as the inner connection reported them; TLS failures read
// "tls: <reason>" (for example "tls: failed to verify certificate:
// certificate has expired"); a refusal by GetConfigForClient returns the
// hook's own error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

struct x509_st;
struct evp_pkey_st;

namespace platform {

// Protocol versions by their wire numbers.
inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// "TLS 1.2", "TLS 1.3", ...; "0x%04X" for unknown numbers.
std::string TLSVersionName(uint16_t version);
// The IANA name of a cipher suite ("TLS_AES_128_GCM_SHA256",
// "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"); "0x%04X" when unknown.
std::string CipherSuiteName(uint16_t id);

// Shared references to OpenSSL objects (X509, EVP_PKEY). Safe to copy and
// share between threads; the objects are treated as immutable.
using X509Ref = std::shared_ptr<x509_st>;
using PKeyRef = std::shared_ptr<evp_pkey_st>;
// Takes over one reference the caller owns.
X509Ref AdoptX509(x509_st* cert);
PKeyRef AdoptPKey(evp_pkey_st* key);

// A certificate chain with its private key: the leaf, then intermediates.
struct TLSCertificate {
  X509Ref leaf;
  std::vector<X509Ref> chain;
  PKeyRef key;
};

// Parses a PEM certificate chain (leaf first) and a PEM private key and
// checks that they belong together.
Result<TLSCertificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// A set of trusted certificates. Thread-safety: immutable once shared.
class CertPool {
 public:
  void Add(X509Ref cert) { certs_.push_back(std::move(cert)); }
  // Adds every certificate of a PEM text; false when none was found.
  bool AppendCertsFromPEM(std::string_view pem);
  const std::vector<X509Ref>& Certs() const { return certs_; }

 private:
  std::vector<X509Ref> certs_;
};

// Whether and how a server asks for and checks client certificates.
enum class ClientAuthType {
  NoClientCert,                // none asked for
  RequestClientCert,           // asked for, not required, not verified
  RequireAnyClientCert,        // required, not verified
  VerifyClientCertIfGiven,     // not required, verified against ClientCAs when sent
  RequireAndVerifyClientCert,  // required and verified against ClientCAs
};

// What a client offered in its ClientHello.
struct ClientHelloInfo {
  std::vector<uint16_t> CipherSuites;
  std::string ServerName;                    // SNI host name; empty when none
  std::vector<std::string> SupportedProtos;  // ALPN, in the client's order
  std::vector<uint16_t>
      SupportedVersions;           // supported_versions, or derived from the legacy version
  platform::Conn* Conn = nullptr;  // the connection below TLS; valid during the call
};

struct TLSConfig;

namespace detail {
// Per-configuration cache of the library context; copying a TLSConfig
// gives the copy an empty cache.
struct TLSContextCache {
  TLSContextCache() = default;
  TLSContextCache(const TLSContextCache&) {}
  TLSContextCache& operator=(const TLSContextCache&) { return *this; }
  std::mutex mu;
  std::shared_ptr<void> server, client;
};
}  // namespace detail

// Settings of a TLS server or client. Must not be changed once it has been
// handed to TLSServer, TLSClient or TLSListen (share it as
// std::shared_ptr<const TLSConfig>); safe for concurrent use after that.
struct TLSConfig {
  // Server: the certificate(s) to present; with several, the first whose
  // leaf matches the requested server name, else the first. Client: the
  // client certificate sent when the server asks for one.
  std::vector<TLSCertificate> Certificates;
  // Server: called with every ClientHello before the handshake goes on. An
  // error refuses the client (the handshake fails with that error); a
  // non-null config replaces this one for that client; nullptr keeps it.
  // Called on the handshaking thread; it must not use the TLS connection.
  std::function<Result<std::shared_ptr<const TLSConfig>>(const ClientHelloInfo&)>
      GetConfigForClient;
  // Version range; 0 means TLS 1.2 (minimum) and TLS 1.3 (maximum). A
  // minimum below TLS 1.2 also lowers the library's security level so that
  // those versions can really be negotiated.
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
  // Cipher suites by IANA number for TLS 1.0-1.2 and for TLS 1.3; empty
  // means the library's defaults.
  std::vector<uint16_t> CipherSuites;
  std::vector<uint16_t> CipherSuitesTLS13;
  // ALPN protocols in order of preference. A server picks the first of its
  // own that the client offers and refuses a client whose offer shares
  // none ("tls: client requested unsupported application protocols
  // ([...])"); with an empty list it negotiates none.
  std::vector<std::string> NextProtos;
  // Server: client certificate policy and the roots that verify them
  // (nullptr: the system's roots).
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  std::shared_ptr<const CertPool> ClientCAs;
  // Client: roots that verify servers (nullptr: the system's roots), the
  // name sent as SNI and verified in the certificate (an IP address is
  // verified but not sent), and whether to skip verification altogether.
  // Without ServerName a client must set InsecureSkipVerify.
  std::shared_ptr<const CertPool> RootCAs;
  std::string ServerName;
  bool InsecureSkipVerify = false;

  mutable detail::TLSContextCache cache_;
};

// What a TLS connection negotiated.
struct ConnectionState {
  bool HandshakeComplete = false;
  uint16_t Version = 0;
  uint16_t CipherSuite = 0;
  bool DidResume = false;
  std::string NegotiatedProtocol;
  // Server: the name the client asked for; client: the configured name.
  std::string ServerName;
  // The peer's chain as sent, leaf first.
  std::vector<X509Ref> PeerCertificates;
};

// A TLS connection over an inner one, which it owns.
//
// Thread-safety: as Conn (one reader and one writer thread at a time,
// concurrently; Close, deadline setters, ConnectionState from any thread).
// Deadlines are those of the inner connection. A write that failed
// (time-out included) leaves the connection unusable for writing; a read
// time-out does not. Close sends close_notify when the handshake is
// complete and no write is in progress (waiting at most 5s), then closes
// the inner connection.
class TLSConn final : public Conn {
 public:
  ~TLSConn() override;
  Result<size_t> Read(std::span<std::byte> buf) override;
  Result<size_t> Write(std::span<const std::byte> buf) override;
  Status Close() override;
  Addr LocalAddr() override;
  Addr RemoteAddr() override;
  Status SetDeadline(TimePoint t) override;
  Status SetReadDeadline(TimePoint t) override;
  Status SetWriteDeadline(TimePoint t) override;
  Conn* NetConn() override;

  // Runs the handshake if it has not run yet; a second caller waits for
  // the first. When ctx ends first the inner connection is closed and
  // ctx->Err() returned. The outcome is kept: later calls return it.
  Status Handshake(const Ctx& ctx);
  platform::ConnectionState ConnectionState() const;
  bool IsClient() const;

  struct Impl;

 private:
  explicit TLSConn(std::unique_ptr<Impl> impl);
  Result<size_t> ReadUnlocked(std::span<std::byte> buf);
  Result<size_t> WriteLocked(std::span<const std::byte> buf);
  friend std::unique_ptr<TLSConn> TLSServer(std::unique_ptr<platform::Conn>,
                                            std::shared_ptr<const TLSConfig>);
  friend std::unique_ptr<TLSConn> TLSClient(std::unique_ptr<platform::Conn>,
                                            std::shared_ptr<const TLSConfig>);
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<TLSConn> TLSServer(std::unique_ptr<Conn> conn,
                                   std::shared_ptr<const TLSConfig> config);
std::unique_ptr<TLSConn> TLSClient(std::unique_ptr<Conn> conn,
                                   std::shared_ptr<const TLSConfig> config);

// A listener whose Accept wraps each inner connection with TLSServer
// without handshaking (the handshake runs on first use). Owns the inner
// listener. Thread-safety as Listener.
std::unique_ptr<Listener> TLSListen(std::unique_ptr<Listener> inner,
                                    std::shared_ptr<const TLSConfig> config);

}  // namespace platform
