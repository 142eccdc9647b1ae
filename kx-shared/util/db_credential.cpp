#include "kx-shared/util/db_credential.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kx-shared/util/secret_file.h"
#include "kx-shared/util/shared_secrets.h"
#include "platform/base64.h"
#include "platform/fileio.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/json_member.h"
#include "platform/net.h"
#include "platform/random.h"
#include "platform/timeval.h"

namespace kxshared::util {
namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Time;

constexpr int64_t kFormat = 1;

std::mutex& FileMu() {
  static std::mutex mu;
  return mu;
}

std::mutex pathMu;
std::function<std::string()>& PathFunc() {
  static std::function<std::string()> fn = [] {
    return platform::DataDir() + "/" + std::string(kDBCredentialFileName);
  };
  return fn;
}

struct CredFile {
  int64_t format = 0;
  std::string username;
  std::string password;
  std::string pending;
  Time createdAt;
  Time updatedAt;
};

template <class T>
void ReadMember(const nlohmann::json& j, std::string_view key, T& out) {
  if (const auto* m = platform::JsonMember(j, key); m && !m->is_null()) m->get_to(out);
}

// Reads and checks the file: the read failure unchanged, then "not
// readable", the format, and usability.
platform::Result<CredFile> readDBCredentialFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return Fail(data.error());
  CredFile f;
  try {
    nlohmann::json j = nlohmann::json::parse(*data);
    if (!j.is_object()) throw std::runtime_error("the file is not a JSON object");
    ReadMember(j, "format", f.format);
    ReadMember(j, "username", f.username);
    ReadMember(j, "password", f.password);
    ReadMember(j, "pending", f.pending);
    ReadMember(j, "createdAt", f.createdAt);
    ReadMember(j, "updatedAt", f.updatedAt);
  } catch (const std::exception& e) {
    return Fail(platform::errors::Errorf("the database credential file at %s is not readable: %w",
                                         path, platform::errors::New(e.what())));
  }
  if (f.format != kFormat) {
    return Fail(platform::errors::Errorf(
        "the database credential file at %s is format %d, this build understands %d", path,
        f.format, kFormat));
  }
  if (f.username.empty() || (f.password.empty() && f.pending.empty())) {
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

platform::Result<std::string> marshalDBCredentialFile(const std::string& path, const CredFile& f) {
  if (auto st = EnsureParentFolder(path); !st) {
    return Fail(platform::errors::Errorf("create the directory for the database credential: %w",
                                         st.error()));
  }
  nlohmann::ordered_json j;
  j["format"] = f.format;
  j["username"] = f.username;
  j["password"] = f.password;
  if (!f.pending.empty()) j["pending"] = f.pending;
  try {
    j["createdAt"] = f.createdAt;
    j["updatedAt"] = f.updatedAt;
  } catch (const std::exception& e) {
    return Fail(platform::errors::New(e.what()));
  }
  return platform::MarshalJson(j);
}

platform::Status replaceDBCredentialFile(const std::string& path, const CredFile& f) {
  auto data = marshalDBCredentialFile(path, f);
  if (!data) return Fail(data.error());
  return ReplaceSecretFile(path, *data);
}

void Stamp(CredFile& f) {
  f.format = kFormat;
  f.updatedAt = Time::NowUTC();
  if (f.createdAt.IsZero()) f.createdAt = f.updatedAt;
}

}  // namespace

std::string DBCredentialPath() {
  std::function<std::string()> fn;
  {
    std::lock_guard lk(pathMu);
    fn = PathFunc();
  }
  return fn();
}

std::function<std::string()> SetDBCredentialPathFunc(std::function<std::string()> fn) {
  std::lock_guard lk(pathMu);
  return std::exchange(PathFunc(), std::move(fn));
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
  auto data = marshalDBCredentialFile(path, f);
  if (!data) return Fail(data.error());
  return CreateSecretFile(path, *data);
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
  Stamp(*f);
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
  Stamp(*f);
  return replaceDBCredentialFile(path, *f);
}

platform::Status ClearPendingDBPassword() {
  std::lock_guard lk(FileMu());
  const std::string path = DBCredentialPath();
  auto f = readDBCredentialFile(path);
  if (!f || f->pending.empty()) return Ok();
  if (!f->password.empty()) {
    f->pending.clear();
    Stamp(*f);
    return replaceDBCredentialFile(path, *f);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(platform::errors::Errorf("remove %s: %w", path, platform::ErrnoErr(errno)));
  }
  return Ok();
}

platform::Status DiscardDBCredential() {
  std::lock_guard lk(FileMu());
  const std::string path = DBCredentialPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(platform::errors::Errorf("remove %s: %w", path, platform::ErrnoErr(errno)));
  }
  return Ok();
}

}  // namespace kxshared::util
