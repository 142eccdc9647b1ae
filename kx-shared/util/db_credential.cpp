#include "kx-shared/util/db_credential.h"

#include <mutex>

#include "kx-shared/util/secret_file.h"
#include "kx-shared/util/shared_secrets.h"
#include "platform/base64.h"
#include "kitbag/folders.h"
#include "platform/random.h"
#include "platform/timeval.h"

namespace kxshared::util {
namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Time;

constexpr int64_t kFormat = kSecretFileFormat;

std::mutex& FileMu() {
  static std::mutex mu;
  return mu;
}

ReplaceablePath& Path() {
  static ReplaceablePath path(
      [] { return kitbag::DataDir() + "/" + std::string(kDBCredentialFileName); });
  return path;
}

constexpr std::string_view kWhat = "database credential";

struct CredFile {
  int64_t format = 0;
  std::string username;
  std::string password;
  std::string pending;
  Time createdAt;
  Time updatedAt;
};
KX_RECORD_FIELDS(CredFile, platform::jsonrec::F("format", &CredFile::format),
                 platform::jsonrec::F("username", &CredFile::username),
                 platform::jsonrec::F("password", &CredFile::password),
                 platform::jsonrec::F("pending", &CredFile::pending, platform::jsonrec::kOmitEmpty),
                 platform::jsonrec::F("createdAt", &CredFile::createdAt),
                 platform::jsonrec::F("updatedAt", &CredFile::updatedAt));

// Reads and checks the file: the read failure unchanged, then "not
// readable", the format, and usability.
platform::Result<CredFile> readDBCredentialFile(const std::string& path) {
  auto f = ReadSecretFile<CredFile>(path, kWhat);
  if (!f) return f;
  if (f->format != kFormat) {
    return Fail(platform::errors::Errorf(
        "the database credential file at %s is format %d, this build understands %d", path,
        f->format, kFormat));
  }
  if (f->username.empty() || (f->password.empty() && f->pending.empty())) {
    return Fail(platform::errors::Errorf(
        "the database credential file at %s carries no usable credential", path));
  }
  return f;
}

// The read for the changing functions: a missing file is an empty record.
platform::Result<CredFile> readOrEmpty(const std::string& path) {
  auto f = readDBCredentialFile(path);
  if (!f && IsNotExist(f.error())) return CredFile{};
  return f;
}

platform::Status replaceDBCredentialFile(const std::string& path, const CredFile& f) {
  return WriteSecretFile(path, f, kWhat, SecretFileWrite::kReplace);
}

}  // namespace

std::string DBCredentialPath() { return Path().Get(); }

std::function<std::string()> SetDBCredentialPathFunc(std::function<std::string()> fn) {
  return Path().Set(std::move(fn));
}

std::vector<DBCredential> DBCredentials(std::string_view fallbackPassword) {
  std::vector<DBCredential> out;
  {
    std::lock_guard lk(FileMu());
    if (auto f = readDBCredentialFile(DBCredentialPath())) {
      if (!f->pending.empty()) out.push_back({f->username, f->pending, true, true});
      if (!f->password.empty()) out.push_back({f->username, f->password, true, false});
    }
  }
  out.push_back({std::string(kDBUsername), std::string(fallbackPassword), false, false});
  return out;
}

std::vector<DBCredential> DBCredentials() { return DBCredentials(FallbackDBPassword()); }

bool HasDBCredential() {
  std::lock_guard lk(FileMu());
  return readDBCredentialFile(DBCredentialPath()).has_value();
}

std::string NewDBPassword() {
  return platform::Base64Encode(platform::RandomBytes(32), platform::Base64Form::RawURL);
}

platform::Status ProvisionDBCredential(std::string_view username, std::string_view password) {
  if (username.empty() || password.empty()) {
    return Fail(platform::errors::New("refusing to record an empty database credential"));
  }
  std::lock_guard lk(FileMu());
  const std::string path = DBCredentialPath();
  if (readDBCredentialFile(path)) {
    return Fail(platform::errors::New("this installation already has a database credential"));
  }
  CredFile f;
  f.format = kFormat;
  f.username = username;
  f.password = password;
  f.createdAt = Time::NowUTC();
  return WriteSecretFile(path, f, kWhat, SecretFileWrite::kCreate);
}

platform::Status RecordPendingDBPassword(std::string_view username, std::string_view password) {
  if (username.empty() || password.empty()) {
    return Fail(platform::errors::New("refusing to record an empty pending database password"));
  }
  std::lock_guard lk(FileMu());
  const std::string path = DBCredentialPath();
  auto f = readOrEmpty(path);
  if (!f) return Fail(f.error());
  f->username = username;
  f->pending = password;
  StampSecretFile(*f);
  return replaceDBCredentialFile(path, *f);
}

platform::Status ConfirmDBPassword(std::string_view username, std::string_view password) {
  if (username.empty() || password.empty()) {
    return Fail(platform::errors::New("refusing to confirm an empty database password"));
  }
  std::lock_guard lk(FileMu());
  const std::string path = DBCredentialPath();
  auto f = readOrEmpty(path);
  if (!f) return Fail(f.error());
  if (f->format == kFormat && f->username == username && f->password == password &&
      f->pending.empty()) {
    return Ok();
  }
  f->username = username;
  f->password = password;
  f->pending.clear();
  StampSecretFile(*f);
  return replaceDBCredentialFile(path, *f);
}

platform::Status ClearPendingDBPassword() {
  std::lock_guard lk(FileMu());
  const std::string path = DBCredentialPath();
  auto f = readDBCredentialFile(path);
  if (!f || f->pending.empty()) return Ok();
  if (!f->password.empty()) {
    f->pending.clear();
    StampSecretFile(*f);
    return replaceDBCredentialFile(path, *f);
  }
  return RemoveSecretFile(path);
}

platform::Status DiscardDBCredential() {
  std::lock_guard lk(FileMu());
  return RemoveSecretFile(DBCredentialPath());
}

}  // namespace kxshared::util
