#include "platform/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "platform/chan.h"

namespace platform {

// ------------------------------------------------------------------ names

namespace {

struct SuiteInfo {
  std::string openssl;   // the library's name
  std::string standard;  // the IANA name
  bool tls13 = false;
};

// Every cipher suite the library knows, by IANA number.
const std::map<uint16_t, SuiteInfo>& Suites() {
  static const std::map<uint16_t, SuiteInfo> table = [] {
    std::map<uint16_t, SuiteInfo> t;
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) return t;
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL");
    SSL_CTX_set_ciphersuites(
        ctx,
        "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
        "TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256");
    if (SSL* s = SSL_new(ctx)) {
      STACK_OF(SSL_CIPHER)* sk = SSL_get_ciphers(s);
      for (int i = 0; i < sk_SSL_CIPHER_num(sk); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(sk, i);
        SuiteInfo info;
        info.openssl = SSL_CIPHER_get_name(c);
        const char* std = SSL_CIPHER_standard_name(c);
        info.standard = std ? std : info.openssl;
        uint16_t id = SSL_CIPHER_get_protocol_id(c);
        info.tls13 = (id >> 8) == 0x13;  // TLS 1.3 suites are 0x13xx
        t.emplace(id, std::move(info));
      }
      SSL_free(s);
    }
    SSL_CTX_free(ctx);
    return t;
  }();
  return table;
}

std::string Hex4(uint16_t v) { return Sprintf("0x%04X", v); }

}  // namespace

std::string TLSVersionName(uint16_t version) {
  switch (version) {
    case 0x0300:
      return "SSLv3";
    case VersionTLS10:
      return "TLS 1.0";
    case VersionTLS11:
      return "TLS 1.1";
    case VersionTLS12:
      return "TLS 1.2";
    case VersionTLS13:
      return "TLS 1.3";
  }
  return Hex4(version);
}

std::string CipherSuiteName(uint16_t id) {
  auto it = Suites().find(id);
  return it == Suites().end() ? Hex4(id) : it->second.standard;
}

// ------------------------------------------------------------------ keys

X509Ref AdoptX509(x509_st* cert) {
  return X509Ref(cert, [](X509* c) { X509_free(c); });
}
PKeyRef AdoptPKey(evp_pkey_st* key) {
  return PKeyRef(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

namespace {

X509Ref ShareX509(X509* c) {
  X509_up_ref(c);
  return AdoptX509(c);
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
BioPtr MemBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())), &BIO_free);
}

std::vector<X509Ref> ReadCerts(std::string_view pem) {
  std::vector<X509Ref> out;
  BioPtr bio = MemBio(pem);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    out.push_back(AdoptX509(c));
  ERR_clear_error();  // the loop ends on a "no start line" error
  return out;
}

}  // namespace

Result<TLSCertificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  std::vector<X509Ref> certs = ReadCerts(certPEM);
  if (certs.empty())
    return Fail(errors::New("tls: failed to find any PEM data in certificate input"));
  BioPtr bio = MemBio(keyPEM);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (!key) return Fail(errors::New("tls: failed to find any PEM data in key input"));
  TLSCertificate out;
  out.key = AdoptPKey(key);
  out.leaf = certs.front();
  out.chain.assign(certs.begin() + 1, certs.end());
  if (X509_check_private_key(out.leaf.get(), out.key.get()) != 1) {
    ERR_clear_error();
    return Fail(errors::New("tls: private key does not match public key"));
  }
  return out;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  std::vector<X509Ref> certs = ReadCerts(pem);
  certs_.insert(certs_.end(), certs.begin(), certs.end());
  return !certs.empty();
}

// ------------------------------------------------------------------ contexts

namespace {

Error TLSErr(std::string text) { return errors::New("tls: " + std::move(text)); }

// The first queued library error as "tls: <reason>"; clears the queue.
Error LibraryError(std::string_view fallback) {
  unsigned long e = ERR_peek_error();
  std::string text;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    text = r ? r : "";
  }
  ERR_clear_error();
  if (text.empty()) text = fallback;
  return TLSErr(text);
}

struct CtxHolder {
  explicit CtxHolder(SSL_CTX* c) : ctx(c) {}
  ~CtxHolder() { SSL_CTX_free(ctx); }
  CtxHolder(const CtxHolder&) = delete;
  CtxHolder& operator=(const CtxHolder&) = delete;
  SSL_CTX* ctx;
  std::string cipherList, cipherSuites;  // what was set, for per-client reuse
};

int AcceptAnyCert(int, X509_STORE_CTX*) { return 1; }

int VerifyModeFor(ClientAuthType a) {
  switch (a) {
    case ClientAuthType::NoClientCert:
      return SSL_VERIFY_NONE;
    case ClientAuthType::RequestClientCert:
    case ClientAuthType::VerifyClientCertIfGiven:
      return SSL_VERIFY_PEER;
    case ClientAuthType::RequireAnyClientCert:
    case ClientAuthType::RequireAndVerifyClientCert:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  return SSL_VERIFY_NONE;
}

SSL_verify_cb VerifyCbFor(ClientAuthType a) {
  return (a == ClientAuthType::RequestClientCert || a == ClientAuthType::RequireAnyClientCert)
             ? &AcceptAnyCert
             : nullptr;
}

Result<std::string> SuiteList(const std::vector<uint16_t>& ids, bool tls13) {
  std::string out;
  for (uint16_t id : ids) {
    auto it = Suites().find(id);
    if (it == Suites().end() || it->second.tls13 != tls13)
      return Fail(TLSErr("unsupported cipher suite " + Hex4(id) +
                         (tls13 ? " for TLS 1.3" : " for TLS 1.2")));
    if (!out.empty()) out += ':';
    out += it->second.openssl;
  }
  return out;
}

X509_STORE* StoreFrom(const CertPool& pool) {
  X509_STORE* st = X509_STORE_new();
  for (const X509Ref& c : pool.Certs()) X509_STORE_add_cert(st, c.get());
  return st;
}

STACK_OF(X509_NAME) * NamesFrom(const CertPool& pool) {
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const X509Ref& c : pool.Certs())
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
  return names;
}

int ClientHelloCb(SSL* ssl, int* alert, void* arg);
int AlpnSelectCb(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                 const unsigned char* in, unsigned int inlen, void* arg);

Status UseCertificate(SSL_CTX* ctx, SSL* ssl, const TLSCertificate& cert) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const X509Ref& c : cert.chain) sk_X509_push(chain, c.get());
  int ok = ctx ? SSL_CTX_use_cert_and_key(ctx, cert.leaf.get(), cert.key.get(), chain, 1)
               : SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), chain, 1);
  sk_X509_free(chain);
  if (ok != 1) return Fail(LibraryError("cannot use certificate"));
  return Ok();
}

Result<std::shared_ptr<CtxHolder>> BuildContext(const TLSConfig& cfg, bool server) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!raw) return Fail(LibraryError("cannot create context"));
  auto h = std::make_shared<CtxHolder>(raw);
  SSL_CTX* ctx = h->ctx;
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  uint16_t minV = cfg.MinVersion ? cfg.MinVersion : VersionTLS12;
  uint16_t maxV = cfg.MaxVersion ? cfg.MaxVersion : VersionTLS13;
  if (minV < VersionTLS12) SSL_CTX_set_security_level(ctx, 0);
  if (SSL_CTX_set_min_proto_version(ctx, minV) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, maxV) != 1)
    return Fail(TLSErr("unsupported version range " + TLSVersionName(minV) + " to " +
                       TLSVersionName(maxV)));

  auto list = SuiteList(cfg.CipherSuites, false);
  if (!list) return Fail(list.error());
  auto list13 = SuiteList(cfg.CipherSuitesTLS13, true);
  if (!list13) return Fail(list13.error());
  h->cipherList = list->empty() ? OSSL_default_cipher_list() : *list;
  h->cipherSuites = list13->empty() ? OSSL_default_ciphersuites() : *list13;
  if (!list->empty() && SSL_CTX_set_cipher_list(ctx, list->c_str()) != 1)
    return Fail(LibraryError("cannot use cipher suites"));
  if (!list13->empty() && SSL_CTX_set_ciphersuites(ctx, list13->c_str()) != 1)
    return Fail(LibraryError("cannot use cipher suites"));

  if (!cfg.Certificates.empty()) {
    if (auto st = UseCertificate(ctx, nullptr, cfg.Certificates.front()); !st)
      return Fail(st.error());
  }

  if (server) {
    static const unsigned char kSid[] = "korvalith";
    SSL_CTX_set_session_id_context(ctx, kSid, sizeof kSid - 1);
    SSL_CTX_set_client_hello_cb(ctx, &ClientHelloCb, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx, &AlpnSelectCb, nullptr);
    SSL_CTX_set_verify(ctx, VerifyModeFor(cfg.ClientAuth), VerifyCbFor(cfg.ClientAuth));
    if (cfg.ClientAuth != ClientAuthType::NoClientCert) {
      if (cfg.ClientCAs) {
        SSL_CTX_set_cert_store(ctx, StoreFrom(*cfg.ClientCAs));
        SSL_CTX_set_client_CA_list(ctx, NamesFrom(*cfg.ClientCAs));
      } else {
        SSL_CTX_set_default_verify_paths(ctx);
      }
    }
  } else {
    if (cfg.InsecureSkipVerify) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      if (cfg.RootCAs)
        SSL_CTX_set_cert_store(ctx, StoreFrom(*cfg.RootCAs));
      else
        SSL_CTX_set_default_verify_paths(ctx);
    }
    if (!cfg.NextProtos.empty()) {
      std::string wire;
      for (const std::string& p : cfg.NextProtos) {
        if (p.empty() || p.size() > 255) return Fail(TLSErr("invalid ALPN protocol " + Quote(p)));
        wire += static_cast<char>(p.size());
        wire += p;
      }
      if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned>(wire.size())) != 0)
        return Fail(LibraryError("cannot set ALPN protocols"));
    }
  }
  ERR_clear_error();
  return h;
}

// The library context of a configuration, built once per configuration.
Result<std::shared_ptr<CtxHolder>> ContextFor(const TLSConfig& cfg, bool server) {
  std::lock_guard lk(cfg.cache_.mu);
  std::shared_ptr<void>& slot = server ? cfg.cache_.server : cfg.cache_.client;
  if (slot) return std::static_pointer_cast<CtxHolder>(slot);
  auto built = BuildContext(cfg, server);
  if (!built) return Fail(built.error());
  slot = *built;
  return *built;
}

std::vector<std::byte> TakePending(BIO* bio) {
  std::vector<std::byte> out;
  size_t n = BIO_ctrl_pending(bio);
  if (n == 0) return out;
  out.resize(n);
  int got = BIO_read(bio, out.data(), static_cast<int>(n));
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

bool IsIPLiteral(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

}  // namespace

// ------------------------------------------------------------------ TLSConn

struct TLSConn::Impl {
  std::unique_ptr<platform::Conn> inner;
  std::shared_ptr<const TLSConfig> config;     // as given
  std::shared_ptr<const TLSConfig> effective;  // after GetConfigForClient
  bool client = false;

  // Guards the SSL object and its two memory BIOs. Never held while the
  // inner connection blocks.
  mutable std::mutex sslMu;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // network bytes waiting for the library
  BIO* wbio = nullptr;  // library output waiting for the network
  std::shared_ptr<CtxHolder> ctxHold, clientCtxHold;
  Error hookErr, alpnErr;  // set by callbacks during the handshake
  std::string serverName;
  bool fatal = false;  // the library reported a fatal error

  // Output leaves wbio only under writeMu, and is written before writeMu is
  // released, so records reach the network in the library's order.
  std::mutex writeMu;
  Error writeErr;  // guarded by writeMu
  // Set by a reader whose library call produced output (a key update
  // reply, an alert).
  std::atomic<bool> flushWanted{false};

  // Handshake progress, shared so that waiters' callbacks outlive us.
  struct HandshakeProgress {
    std::mutex mu;
    std::condition_variable cv;
    enum { kNone, kRunning, kDone } state = kNone;
    Error err;
  };
  std::shared_ptr<HandshakeProgress> hs = std::make_shared<HandshakeProgress>();
  std::atomic<bool> hsComplete{false};
  std::atomic<bool> closed{false};

  // Reader-only state.
  std::vector<std::byte> netBuf;
  Error readErr;

  ~Impl() {
    if (ssl) SSL_free(ssl);
  }

  Error ClosedErr(const char* op) {
    return Error(std::make_shared<OpError>(op, "tls", inner->LocalAddr().String(),
                                           inner->RemoteAddr().String(), ErrClosed));
  }

  Status Setup() {
    auto h = ContextFor(*config, !client);
    if (!h) return Fail(h.error());
    ctxHold = *h;
    ERR_clear_error();
    ssl = SSL_new(ctxHold->ctx);
    if (!ssl) return Fail(LibraryError("cannot create connection"));
    rbio = BIO_new(BIO_s_mem());
    wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_app_data(ssl, this);
    effective = config;
    if (client) {
      SSL_set_connect_state(ssl);
      const std::string& name = config->ServerName;
      if (!config->InsecureSkipVerify) {
        if (name.empty())
          return Fail(errors::New(
              "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
        if (IsIPLiteral(name)) {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
        } else {
          SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
          SSL_set1_host(ssl, name.c_str());
        }
      }
      if (!name.empty() && !IsIPLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
      serverName = name;
    } else {
      SSL_set_accept_state(ssl);
    }
    return Ok();
  }

  // The error behind a failed library call.
  Error SSLFailure(int sslErr) {
    fatal = true;
    if (hookErr) {
      ERR_clear_error();
      return hookErr;
    }
    if (alpnErr) {
      ERR_clear_error();
      return alpnErr;
    }
    unsigned long e = ERR_peek_error();
    if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL) {
      int reason = ERR_GET_REASON(e);
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        long v = SSL_get_verify_result(ssl);
        ERR_clear_error();
        return TLSErr(std::string("failed to verify certificate: ") +
                      X509_verify_cert_error_string(v));
      }
      if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        ERR_clear_error();
        return TLSErr(client ? "server didn't provide a certificate"
                             : "client didn't provide a certificate");
      }
    }
    if (sslErr == SSL_ERROR_ZERO_RETURN) return ErrEOF;
    return LibraryError("internal error");
  }

  // Writes whatever the library has produced; caller holds writeMu.
  Status FlushLocked() {
    std::vector<std::byte> out;
    {
      std::lock_guard lk(sslMu);
      out = TakePending(wbio);
    }
    if (out.empty()) return Ok();
    auto w = inner->Write(out);
    if (!w) return Fail(w.error());
    return Ok();
  }

  // Sends the output a reader left in wbio, unless writeMu is taken: every
  // holder of writeMu calls this after releasing it, so output is never
  // left behind, and a reader never waits for a blocked writer.
  void TryFlush() {
    while (flushWanted.load()) {
      std::unique_lock wl(writeMu, std::try_to_lock);
      if (!wl.owns_lock()) return;
      flushWanted.store(false);
      if (writeErr) continue;
      if (auto f = FlushLocked(); !f) writeErr = f.error();
    }
  }

  // Reads one chunk from the network into rbio. Network EOF comes back as
  // ErrEOF when it falls between records, else as ErrUnexpectedEOF.
  Status FillFromNetwork() {
    if (netBuf.empty()) netBuf.resize(32 * 1024);
    auto r = inner->Read(netBuf);
    if (!r) {
      if (r.error() == ErrEOF) {
        std::lock_guard lk(sslMu);
        bool partial = BIO_ctrl_pending(rbio) > 0;
        return Fail(partial ? ErrUnexpectedEOF : ErrEOF);
      }
      return Fail(r.error());
    }
    std::lock_guard lk(sslMu);
    BIO_write(rbio, netBuf.data(), static_cast<int>(*r));
    return Ok();
  }

  Error DoHandshake() {
    std::lock_guard wl(writeMu);
    {
      std::lock_guard lk(sslMu);
      if (auto st = Setup(); !st) return st.error();
    }
    for (;;) {
      int r, e;
      {
        std::lock_guard lk(sslMu);
        ERR_clear_error();
        r = SSL_do_handshake(ssl);
        e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      }
      // Send what the library produced, alerts included, before judging.
      Status flushed = FlushLocked();
      if (r == 1) {
        if (!flushed) return flushed.error();
        hsComplete.store(true);
        return {};
      }
      if (e == SSL_ERROR_WANT_READ) {
        if (!flushed) return flushed.error();
        if (auto f = FillFromNetwork(); !f) return f.error();
        continue;
      }
      std::lock_guard lk(sslMu);
      return SSLFailure(e);
    }
  }

  Status RunHandshake(const Ctx& ctx) {
    {
      std::unique_lock lk(hs->mu);
      if (hs->state == HandshakeProgress::kRunning) {
        bool done = WaitWithContext(lk, hs->cv, hs, ctx,
                                    [&] { return hs->state == HandshakeProgress::kDone; });
        if (!done) return Fail(ctx->Err());
      }
      if (hs->state == HandshakeProgress::kDone) {
        if (hs->err) return Fail(hs->err);
        return Ok();
      }
      hs->state = HandshakeProgress::kRunning;
    }
    Error err;
    Error ctxErr;
    if (ctx && ctx->Err()) {
      // The handshake fails with ctx's error; a failed close adds nothing.
      (void)inner->Close();
      err = ctxErr = ctx->Err();
    } else {
      platform::Conn* in = inner.get();
      // Closing unblocks the handshake, which then fails with ctx's error.
      detail::OnDone interrupt(ctx, [in] { (void)in->Close(); });
      err = DoHandshake();
      if (interrupt.Stop()) err = ctxErr = ctx->Err();
    }
    {
      std::lock_guard lk(hs->mu);
      hs->state = HandshakeProgress::kDone;
      hs->err = err;
      hs->cv.notify_all();
    }
    if (err) return Fail(err);
    return Ok();
  }
};

namespace {

TLSConn::Impl* ImplOf(SSL* ssl) { return static_cast<TLSConn::Impl*>(SSL_get_app_data(ssl)); }

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

ClientHelloInfo ParseHello(SSL* ssl) {
  ClientHelloInfo info;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len >= 2) {
    size_t list = std::min<size_t>(Get16(p), len - 2);
    const unsigned char* q = p + 2;
    while (list >= 3) {
      unsigned type = q[0];
      size_t n = Get16(q + 1);
      if (n + 3 > list) break;
      if (type == TLSEXT_NAMETYPE_host_name) {
        info.ServerName.assign(reinterpret_cast<const char*>(q + 3), n);
        break;
      }
      q += 3 + n;
      list -= 3 + n;
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                &len) == 1 &&
      len >= 2) {
    size_t list = std::min<size_t>(Get16(p), len - 2);
    const unsigned char* q = p + 2;
    while (list >= 1) {
      size_t n = q[0];
      if (n == 0 || n + 1 > list) break;
      info.SupportedProtos.emplace_back(reinterpret_cast<const char*>(q + 1), n);
      q += 1 + n;
      list -= 1 + n;
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &p, &len) == 1 && len >= 1) {
    size_t n = std::min<size_t>(p[0], len - 1);
    for (size_t i = 0; i + 2 <= n; i += 2) info.SupportedVersions.push_back(Get16(p + 1 + i));
  } else {
    unsigned legacy = SSL_client_hello_get0_legacy_version(ssl);
    for (uint16_t v : {VersionTLS13, VersionTLS12, VersionTLS11, VersionTLS10})
      if (v <= legacy) info.SupportedVersions.push_back(v);
  }
  size_t n = SSL_client_hello_get0_ciphers(ssl, &p);
  for (size_t i = 0; i + 2 <= n; i += 2) info.CipherSuites.push_back(Get16(p + i));
  return info;
}

// Moves the settings of a per-client configuration onto the connection:
// SSL_set_SSL_CTX takes the certificate, the rest is per connection.
Status ApplyClientConfig(SSL* ssl, const TLSConfig& cfg, const CtxHolder& h) {
  SSL_set_SSL_CTX(ssl, h.ctx);
  uint16_t minV = cfg.MinVersion ? cfg.MinVersion : VersionTLS12;
  uint16_t maxV = cfg.MaxVersion ? cfg.MaxVersion : VersionTLS13;
  SSL_set_security_level(ssl, SSL_CTX_get_security_level(h.ctx));
  if (SSL_set_min_proto_version(ssl, minV) != 1 || SSL_set_max_proto_version(ssl, maxV) != 1 ||
      SSL_set_cipher_list(ssl, h.cipherList.c_str()) != 1 ||
      SSL_set_ciphersuites(ssl, h.cipherSuites.c_str()) != 1)
    return Fail(LibraryError("cannot apply the configuration for this client"));
  SSL_set_verify(ssl, VerifyModeFor(cfg.ClientAuth), VerifyCbFor(cfg.ClientAuth));
  if (cfg.ClientAuth != ClientAuthType::NoClientCert && cfg.ClientCAs) {
    X509_STORE* st = StoreFrom(*cfg.ClientCAs);
    SSL_set1_verify_cert_store(ssl, st);
    X509_STORE_free(st);
    SSL_set_client_CA_list(ssl, NamesFrom(*cfg.ClientCAs));
  }
  return Ok();
}

int ClientHelloCb(SSL* ssl, int* alert, void*) {
  TLSConn::Impl* im = ImplOf(ssl);
  if (!im) return SSL_CLIENT_HELLO_ERROR;
  ClientHelloInfo info = ParseHello(ssl);
  info.Conn = im->inner.get();
  im->serverName = info.ServerName;
  std::shared_ptr<const TLSConfig> eff = im->config;
  auto refuse = [&](Error err) {
    im->hookErr = std::move(err);
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  };
  if (im->config->GetConfigForClient) {
    Result<std::shared_ptr<const TLSConfig>> r;
    try {
      r = im->config->GetConfigForClient(info);
    } catch (const std::exception& ex) {
      return refuse(TLSErr(std::string("GetConfigForClient failed: ") + ex.what()));
    } catch (...) {
      return refuse(TLSErr("GetConfigForClient failed"));
    }
    if (!r) return refuse(r.error() ? r.error() : TLSErr("client refused"));
    if (*r) eff = *r;
  }
  if (eff != im->config) {
    auto h = ContextFor(*eff, true);
    if (!h) return refuse(h.error());
    im->clientCtxHold = *h;
    if (auto st = ApplyClientConfig(ssl, *eff, **h); !st) return refuse(st.error());
  }
  im->effective = eff;
  if (eff->Certificates.size() > 1 && !info.ServerName.empty()) {
    for (const TLSCertificate& c : eff->Certificates) {
      if (X509_check_host(c.leaf.get(), info.ServerName.data(), info.ServerName.size(), 0,
                          nullptr) == 1) {
        if (&c != &eff->Certificates.front()) {
          if (auto st = UseCertificate(nullptr, ssl, c); !st) return refuse(st.error());
        }
        break;
      }
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int AlpnSelectCb(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                 const unsigned char* in, unsigned int inlen, void*) {
  TLSConn::Impl* im = ImplOf(ssl);
  if (!im || !im->effective || im->effective->NextProtos.empty()) return SSL_TLSEXT_ERR_NOACK;
  std::vector<std::pair<const unsigned char*, size_t>> offered;
  for (unsigned i = 0; i < inlen;) {
    size_t n = in[i];
    if (n == 0 || i + 1 + n > inlen) break;
    offered.emplace_back(in + i + 1, n);
    i += 1 + static_cast<unsigned>(n);
  }
  if (offered.empty()) return SSL_TLSEXT_ERR_NOACK;
  bool http11Fallback = false;
  for (const std::string& mine : im->effective->NextProtos) {
    for (auto [p, n] : offered) {
      std::string_view theirs(reinterpret_cast<const char*>(p), n);
      if (theirs == mine) {
        *out = p;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      if (mine == "h2" && theirs == "http/1.1") http11Fallback = true;
    }
  }
  // A server configured with only "h2" still takes HTTP/1.1 clients,
  // without ALPN.
  if (http11Fallback) return SSL_TLSEXT_ERR_NOACK;
  std::string list;
  for (auto [p, n] : offered) {
    if (!list.empty()) list += ' ';
    list.append(reinterpret_cast<const char*>(p), n);
  }
  im->alpnErr = TLSErr("client requested unsupported application protocols ([" + list + "])");
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

TLSConn::TLSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TLSConn::~TLSConn() {
  (void)Close();  // nobody is left to hear of a failed close
}

Status TLSConn::Handshake(const Ctx& ctx) { return impl_->RunHandshake(ctx); }

Result<size_t> TLSConn::Read(std::span<std::byte> buf) {
  Impl& m = *impl_;
  if (m.closed.load()) return Fail(m.ClosedErr("read"));
  Result<size_t> r = ReadUnlocked(buf);
  // A read that Close ended says so, whatever the peer did meanwhile.
  if (!r && m.closed.load()) return Fail(m.ClosedErr("read"));
  return r;
}

Result<size_t> TLSConn::ReadUnlocked(std::span<std::byte> buf) {
  Impl& m = *impl_;
  if (auto h = m.RunHandshake(Background()); !h) return Fail(h.error());
  if (buf.empty()) return size_t{0};
  if (m.readErr) return Fail(m.readErr);
  for (;;) {
    size_t n = 0;
    int ok, e = SSL_ERROR_NONE;
    bool pendingOut;
    {
      std::lock_guard lk(m.sslMu);
      ERR_clear_error();
      ok = SSL_read_ex(m.ssl, buf.data(), buf.size(), &n);
      if (!ok) e = SSL_get_error(m.ssl, 0);
      pendingOut = BIO_ctrl_pending(m.wbio) > 0;
      if (!ok && e != SSL_ERROR_WANT_READ) {
        m.readErr = e == SSL_ERROR_ZERO_RETURN ? ErrEOF : m.SSLFailure(e);
        if (e == SSL_ERROR_ZERO_RETURN) ERR_clear_error();
      }
    }
    if (pendingOut) {
      m.flushWanted.store(true);
      m.TryFlush();
    }
    if (ok) return n;
    if (m.readErr) return Fail(m.readErr);
    if (auto f = m.FillFromNetwork(); !f) {
      const Error& err = f.error();
      // Time-outs leave the connection readable later; other errors stay.
      if (!err.Timeout()) m.readErr = err;
      return Fail(err);
    }
  }
}

Result<size_t> TLSConn::Write(std::span<const std::byte> buf) {
  Impl& m = *impl_;
  if (m.closed.load()) return Fail(m.ClosedErr("write"));
  if (auto h = m.RunHandshake(Background()); !h) return Fail(h.error());
  Result<size_t> r = WriteLocked(buf);
  m.TryFlush();
  if (!r && m.closed.load()) return Fail(m.ClosedErr("write"));
  return r;
}

Result<size_t> TLSConn::WriteLocked(std::span<const std::byte> buf) {
  Impl& m = *impl_;
  std::lock_guard wl(m.writeMu);
  if (m.writeErr) return Fail(m.writeErr);
  constexpr size_t kChunk = 64 * 1024;
  for (size_t off = 0; off < buf.size();) {
    size_t len = std::min(kChunk, buf.size() - off);
    std::vector<std::byte> out;
    {
      std::lock_guard lk(m.sslMu);
      ERR_clear_error();
      size_t written = 0;
      if (SSL_write_ex(m.ssl, buf.data() + off, len, &written) != 1) {
        m.writeErr = m.SSLFailure(SSL_get_error(m.ssl, 0));
        return Fail(m.writeErr);
      }
      off += written;
      out = TakePending(m.wbio);
    }
    if (auto w = m.inner->Write(out); !w) {
      m.writeErr = w.error();
      return Fail(m.writeErr);
    }
  }
  return buf.size();
}

Status TLSConn::Close() {
  Impl& m = *impl_;
  if (m.closed.exchange(true)) return Ok();
  // With a write in progress, Close is there to break it: no close_notify.
  if (m.hsComplete.load() && m.writeMu.try_lock()) {
    std::lock_guard wl(m.writeMu, std::adopt_lock);
    std::vector<std::byte> out;
    {
      std::lock_guard lk(m.sslMu);
      if (!m.fatal && !m.writeErr) {
        ERR_clear_error();
        SSL_shutdown(m.ssl);
        ERR_clear_error();
        out = TakePending(m.wbio);
      }
    }
    // close_notify is a courtesy: it is sent only when its wait can be
    // bounded (setting the deadline fails once the inner connection is
    // closed), and a failed send changes nothing for this side.
    if (!out.empty() && m.inner->SetWriteDeadline(Clock::now() + std::chrono::seconds(5))) {
      (void)m.inner->Write(out);
    }
  }
  return m.inner->Close();
}

Addr TLSConn::LocalAddr() { return impl_->inner->LocalAddr(); }
Addr TLSConn::RemoteAddr() { return impl_->inner->RemoteAddr(); }
Status TLSConn::SetDeadline(TimePoint t) { return impl_->inner->SetDeadline(t); }
Status TLSConn::SetReadDeadline(TimePoint t) { return impl_->inner->SetReadDeadline(t); }
Status TLSConn::SetWriteDeadline(TimePoint t) { return impl_->inner->SetWriteDeadline(t); }
Conn* TLSConn::NetConn() { return impl_->inner.get(); }
bool TLSConn::IsClient() const { return impl_->client; }

ConnectionState TLSConn::ConnectionState() const {
  const Impl& m = *impl_;
  platform::ConnectionState st;
  std::lock_guard lk(m.sslMu);
  st.ServerName = m.serverName;
  st.HandshakeComplete = m.hsComplete.load();
  if (!m.ssl || !st.HandshakeComplete) return st;
  st.Version = static_cast<uint16_t>(SSL_version(m.ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(m.ssl))
    st.CipherSuite = SSL_CIPHER_get_protocol_id(c);
  st.DidResume = SSL_session_reused(m.ssl) == 1;
  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(m.ssl, &alpn, &alpnLen);
  if (alpn) st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  // A client's chain starts with the leaf; a server's omits it.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(m.ssl);
  if (!m.client) {
    if (X509* leaf = SSL_get0_peer_certificate(m.ssl))
      st.PeerCertificates.push_back(ShareX509(leaf));
  }
  for (int i = 0; chain && i < sk_X509_num(chain); ++i)
    st.PeerCertificates.push_back(ShareX509(sk_X509_value(chain, i)));
  return st;
}

std::unique_ptr<TLSConn> TLSServer(std::unique_ptr<Conn> conn,
                                   std::shared_ptr<const TLSConfig> config) {
  auto impl = std::make_unique<TLSConn::Impl>();
  impl->inner = std::move(conn);
  impl->config = config ? std::move(config) : std::make_shared<const TLSConfig>();
  impl->client = false;
  return std::unique_ptr<TLSConn>(new TLSConn(std::move(impl)));
}

std::unique_ptr<TLSConn> TLSClient(std::unique_ptr<Conn> conn,
                                   std::shared_ptr<const TLSConfig> config) {
  auto impl = std::make_unique<TLSConn::Impl>();
  impl->inner = std::move(conn);
  impl->config = config ? std::move(config) : std::make_shared<const TLSConfig>();
  impl->client = true;
  return std::unique_ptr<TLSConn>(new TLSConn(std::move(impl)));
}

namespace {

class TLSListener final : public ListenerWrapper {
 public:
  TLSListener(std::unique_ptr<Listener> inner, std::shared_ptr<const TLSConfig> cfg)
      : ListenerWrapper(std::move(inner)), cfg_(std::move(cfg)) {}
  Result<std::unique_ptr<Conn>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return c;
    return std::unique_ptr<Conn>(TLSServer(std::move(*c), cfg_));
  }

 private:
  std::shared_ptr<const TLSConfig> cfg_;
};

}  // namespace

std::unique_ptr<Listener> TLSListen(std::unique_ptr<Listener> inner,
                                    std::shared_ptr<const TLSConfig> config) {
  return std::make_unique<TLSListener>(std::move(inner), std::move(config));
}

}  // namespace platform
