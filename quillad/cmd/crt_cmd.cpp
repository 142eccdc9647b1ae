#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kitbag/hostnames.h"
#include "platform/errors.h"
#include "platform/random.h"
#include "platform/tls.h"
#include "quillad/cmd/cmd.h"
#include "quillad/interfaces/settings.h"
#include "quillad/server/paths.h"
#include "quillasrv/server/config.h"

namespace quillad::cmd {

namespace errors = platform::errors;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

constexpr int kValidityDays = 3650;
constexpr auto kRenewWindow = std::chrono::seconds(2592000);  // 30 days

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The newest OpenSSL error as an error value (the queue is cleared).
Error OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return errors::New(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errors::New(buf);
}

Error ErrnoError(int e) { return errors::New(std::strerror(e)); }

// A file descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Creates the missing folders of path (mode 0750 for each).
Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(errors::Errorf("mkdir %s: not a directory", dir));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(dir.substr(0, slash)); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return Fail(errors::Errorf("mkdir %s: %s", dir, std::strerror(errno)));
  }
  return Ok();
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// A time as it prints in messages: date, time of day, zone offset and name.
std::string FormatTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

bool AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Values are printable strings, written as given: empty ones too, which
// the library's attribute table would otherwise refuse.
bool AddName(X509_NAME* n, const char* field, std::string_view value) {
  return X509_NAME_add_entry_by_txt(n, field, V_ASN1_PRINTABLESTRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool AddSANs(X509* x, const std::vector<std::string>& dns, const std::vector<kitbag::IPAddr>& ips) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return false;
  for (const auto& d : dns) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (s == nullptr || ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) != 1) {
      ASN1_IA5STRING_free(s);
      return false;
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (g == nullptr) {
      ASN1_IA5STRING_free(s);
      return false;
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  for (const auto& ip : ips) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    bool v4 = ip.Has4();
    auto four = ip.To4();
    const unsigned char* data = v4 ? four.data() : ip.bytes.data();
    int len = v4 ? 4 : 16;
    if (s == nullptr || ASN1_OCTET_STRING_set(s, data, len) != 1) {
      ASN1_OCTET_STRING_free(s);
      return false;
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (g == nullptr) {
      ASN1_OCTET_STRING_free(s);
      return false;
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  return X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

// Writes a new self-signed certificate and key for the kind of listener.
Status generateSelfSignedCertificate(const std::string& certPath, const std::string& keyPath,
                                     const std::string& kind) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return Fail(errors::Errorf("failed to generate ECDSA key pair: %v",
                               OpenSSLError("key generation failed")));
  }
  std::string serialBytes = platform::RandomBytes(16);  // [0, 2^128)
  BNPtr serialBN(BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes.data()),
                           static_cast<int>(serialBytes.size()), nullptr));
  if (!serialBN) {
    return Fail(errors::Errorf("failed to generate certificate serial number: %v",
                               OpenSSLError("serial number failed")));
  }

  std::vector<std::string> dns = {"localhost", "*.localhost", "*.local"};
  for (auto& n : kitbag::LocalHostNames()) dns.push_back(n);
  std::vector<kitbag::IPAddr> ips = {*kitbag::IPAddr::Parse("127.0.0.1"),
                                     *kitbag::IPAddr::Parse("::1")};
  for (auto& ip : kitbag::NonLoopbackIPs()) ips.push_back(ip);

  X509Ptr x(X509_new());
  bool ok = x != nullptr && X509_set_version(x.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serialBN.get(), X509_get_serialNumber(x.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(x.get()), kValidityDays, 0, nullptr) != nullptr &&
            X509_set_pubkey(x.get(), key.get()) == 1;
  if (ok) {
    X509_NAME* n = X509_get_subject_name(x.get());
    ok = AddName(n, "C", "US") && AddName(n, "ST", "") && AddName(n, "L", "") &&
         AddName(n, "street", "") && AddName(n, "postalCode", "") &&
         AddName(n, "O", "QuillaDB Server") && AddName(n, "CN", "QuillaDB " + kind) &&
         X509_set_issuer_name(x.get(), n) == 1;
  }
  ok = ok && AddExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       AddExt(x.get(), NID_ext_key_usage, "serverAuth") &&
       AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") && AddSANs(x.get(), dns, ips) &&
       X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    return Fail(errors::Errorf("failed to create certificate: %v",
                               OpenSSLError("certificate creation failed")));
  }

  if (auto st = MkdirAll(ParentDir(certPath)); !st) {
    return Fail(errors::Errorf("failed to create certificate directory: %v", st.error()));
  }
  if (auto st = MkdirAll(ParentDir(keyPath)); !st) {
    return Fail(errors::Errorf("failed to create key directory: %v", st.error()));
  }

  Fd certFd{::open(certPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (certFd.fd < 0) {
    return Fail(errors::Errorf("failed to create certificate file: %v", ErrnoError(errno)));
  }
  BioPtr certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), x.get()) != 1) {
    return Fail(errors::Errorf("failed to write certificate: %v", OpenSSLError("PEM encoding")));
  }
  if (auto st = WriteAll(certFd.fd, BioText(certBio.get())); !st) {
    return Fail(errors::Errorf("failed to write certificate: %v", st.error()));
  }

  Fd keyFd{::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (keyFd.fd < 0) {
    return Fail(errors::Errorf("failed to create key file: %v", ErrnoError(errno)));
  }
  // An existing key file may have wider bits: narrow them before the new
  // key is written into it.
  ::fchmod(keyFd.fd, 0600);
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!keyBio || PEM_write_bio_PKCS8PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0,
                                               nullptr, nullptr) != 1) {
    return Fail(errors::Errorf("failed to marshal private key: %v", OpenSSLError("PKCS #8")));
  }
  if (auto st = WriteAll(keyFd.fd, BioText(keyBio.get())); !st) {
    return Fail(errors::Errorf("failed to write private key: %v", st.error()));
  }
  if (::chmod(certPath.c_str(), 0644) != 0) {
    return Fail(
        errors::Errorf("failed to set certificate file permissions: %v", ErrnoError(errno)));
  }
  if (::chmod(keyPath.c_str(), 0600) != 0) {
    return Fail(errors::Errorf("failed to set key file permissions: %v", ErrnoError(errno)));
  }
  std::cout << "Generated new " << kind << " certificate: " << certPath << std::endl;
  std::cout << "Generated new " << kind << " private key: " << keyPath << std::endl;
  return Ok();
}

// Whether the pair loads, belongs together and stays valid for more than
// 30 days; prints why not.
bool isValidCertificate(const std::string& certPath, const std::string& keyPath) {
  auto readFile = [](const std::string& p, std::string& out) -> Error {
    std::ifstream in(p, std::ios::binary);
    if (!in) return errors::Errorf("open %s: %s", p, std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return Error();
  };
  std::string certPEM, keyPEM;
  Error err = readFile(certPath, certPEM);
  if (!err) err = readFile(keyPath, keyPEM);
  platform::TLSCertificate pair;
  if (!err) {
    auto loaded = platform::X509KeyPair(certPEM, keyPEM);
    if (loaded) {
      pair = *loaded;
    } else {
      err = loaded.error();
    }
  }
  if (err) {
    std::cout << "Failed to load certificate pair: " << err.Message() << std::endl;
    return false;
  }
  if (!pair.leaf) {
    std::cout << "Certificate chain is empty" << std::endl;
    return false;
  }
  const ASN1_TIME* notAfter = X509_get0_notAfter(pair.leaf.get());
  if (notAfter == nullptr) {
    std::cout << "Failed to parse certificate: no end of validity" << std::endl;
    return false;
  }
  std::time_t now = std::time(nullptr);
  if (X509_cmp_time(notAfter, &now) < 0) {
    std::cout << "Certificate is expired (expired on " << FormatTime(notAfter) << ")" << std::endl;
    return false;
  }
  std::time_t soon = now + kRenewWindow.count();
  if (X509_cmp_time(notAfter, &soon) < 0) {
    std::cout << "Certificate expires within 30 days (expires on " << FormatTime(notAfter) << ")"
              << std::endl;
    return false;
  }
  return true;
}

Status ensureCertificatePair(const std::string& certPath, const std::string& keyPath,
                             const std::string& kind) {
  bool certExists = server::FileExists(certPath);
  bool keyExists = server::FileExists(keyPath);
  if (!certExists) {
    std::cout << kind << " certificate file does not exist: " << certPath << std::endl;
  }
  if (certExists && keyExists) {
    if (isValidCertificate(certPath, keyPath)) {
      std::cout << kind << " certificate is valid" << std::endl;
      return Ok();
    }
    std::cout << kind << " certificate is invalid, regenerating..." << std::endl;
    return generateSelfSignedCertificate(certPath, keyPath, kind);
  }
  if (!keyExists) std::cout << kind << " key file does not exist: " << keyPath << std::endl;
  std::cout << "Generating new " << kind << " certificate..." << std::endl;
  return generateSelfSignedCertificate(certPath, keyPath, kind);
}

int ensureCertificates() {
  std::string cfgPath = interfaces::Settings::Global().GetString("cfg");
  if (cfgPath.empty()) {
    std::cout << "Configuration file not specified. Please provide a valid configuration file "
                 "using --cfg flag."
              << std::endl;
    return 1;
  }
  if (!server::FileExists(cfgPath)) {
    std::cout << "Configuration file '" << cfgPath << "' does not exist." << std::endl;
    return 1;
  }
  auto cfg = quillasrv::server::ConfigFromFile(cfgPath);
  if (!cfg) {
    std::cout << "Error loading configuration file '" << cfgPath << "': " << cfg.error().Message()
              << std::endl;
    return 1;
  }
  if (cfg->tlsEnabled) {
    std::cout << "Checking main server TLS certificate: " << cfg->tlsCertFile << std::endl;
    if (auto st = ensureCertificatePair(cfg->tlsCertFile, cfg->tlsKeyFile, "DBServer"); !st) {
      std::cout << "Error ensuring DB server certificate: " << st.error().Message() << std::endl;
      return 1;
    }
  } else {
    std::cout << "Main server TLS is disabled - skipping certificate check" << std::endl;
  }
  const auto& web = cfg->webUISettings;
  if (web && web->tlsEnabled) {
    if (web->tlsCertFile.empty() || web->tlsKeyFile.empty()) {
      std::cout << "WebUI TLS is enabled but certificate or key file path is not specified in "
                   "configuration"
                << std::endl;
      return 1;
    }
    std::cout << "Checking WebUI TLS certificate: " << web->tlsCertFile << std::endl;
    if (auto st = ensureCertificatePair(web->tlsCertFile, web->tlsKeyFile, "WebUI"); !st) {
      std::cout << "Error ensuring WebUI certificate: " << st.error().Message() << std::endl;
      return 1;
    }
  } else {
    std::cout << "WebUI TLS is disabled - skipping certificate check" << std::endl;
  }
  std::cout << "Certificate check completed successfully" << std::endl;
  return 0;
}

}  // namespace quillad::cmd
