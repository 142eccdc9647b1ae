#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "kitbag/certs.h"
#include "kitbag/hostnames.h"
#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/timeval.h"
#include "platform/tls.h"
#include "platform/unique_fd.h"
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

constexpr auto kValidity = std::chrono::days(3650);
constexpr auto kRenewWindow = std::chrono::days(30);

Error ErrnoError(int e) { return errors::New(std::strerror(e)); }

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

// A certificate time as it prints in messages: "2034-05-01 10:00:00 +0000
// UTC" (date, time of day, zone offset and name).
std::string FormatTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  using namespace std::chrono;
  const year_month_day date{year(tm.tm_year + 1900), month(unsigned(tm.tm_mon + 1)),
                            day(unsigned(tm.tm_mday))};
  const sys_seconds at =
      sys_days(date) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  // "YYYY-MM-DDThh:mm:ssZ": certificate times are whole seconds in UTC.
  const std::string text = platform::Time::FromSysTime(at).RFC3339();
  return text.substr(0, 10) + " " + text.substr(11, 8) + " +0000 UTC";
}

}  // namespace

// Writes a new self-signed certificate and key for the kind of listener.
Status generateSelfSignedCertificate(const std::string& certPath, const std::string& keyPath,
                                     const std::string& kind) {
  kitbag::SelfSignedOptions opts;
  // Empty attributes are written too, as PrintableStrings.
  opts.Subject = {{"C", "US"},
                  {"ST", ""},
                  {"L", ""},
                  {"street", ""},
                  {"postalCode", ""},
                  {"O", "QuillaDB Server"},
                  {"CN", "QuillaDB " + kind}};
  opts.PrintableNames = true;
  opts.DNSNames = {"localhost", "*.localhost", "*.local"};
  for (auto& n : kitbag::LocalHostNames()) opts.DNSNames.push_back(n);
  opts.IPs = {*kitbag::IPAddr::Parse("127.0.0.1"), *kitbag::IPAddr::Parse("::1")};
  for (auto& ip : kitbag::NonLoopbackIPs()) opts.IPs.push_back(ip);
  opts.Validity = kValidity;
  opts.KeyForm = kitbag::KeyPEMForm::PKCS8;
  auto made = kitbag::BuildSelfSignedCert(opts);
  if (!made) return Fail(errors::Errorf("failed to create certificate: %v", made.error()));

  if (auto st = MkdirAll(ParentDir(certPath)); !st) {
    return Fail(errors::Errorf("failed to create certificate directory: %v", st.error()));
  }
  if (auto st = MkdirAll(ParentDir(keyPath)); !st) {
    return Fail(errors::Errorf("failed to create key directory: %v", st.error()));
  }

  platform::UniqueFd certFd(
      ::open(certPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!certFd) {
    return Fail(errors::Errorf("failed to create certificate file: %v", ErrnoError(errno)));
  }
  if (auto st = WriteAll(certFd.Get(), made->CertPEM); !st) {
    return Fail(errors::Errorf("failed to write certificate: %v", st.error()));
  }

  platform::UniqueFd keyFd(::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!keyFd) {
    return Fail(errors::Errorf("failed to create key file: %v", ErrnoError(errno)));
  }
  // An existing key file may have wider bits: narrow them before the new
  // key is written into it.
  if (::fchmod(keyFd.Get(), 0600) != 0) {
    return Fail(errors::Errorf("failed to set key file permissions: %v", ErrnoError(errno)));
  }
  if (auto st = WriteAll(keyFd.Get(), made->KeyPEM); !st) {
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
  auto certPEM = platform::ReadFile(certPath);
  auto keyPEM = certPEM ? platform::ReadFile(keyPath) : certPEM;
  Error err = !certPEM ? certPEM.error() : !keyPEM ? keyPEM.error() : Error();
  platform::TLSCertificate pair;
  if (!err) {
    auto loaded = platform::X509KeyPair(*certPEM, *keyPEM);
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
  std::time_t soon = now + std::chrono::seconds(kRenewWindow).count();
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
