#include "kx-shared/util/installation_key.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "kitbag/hashes.h"
#include "kitbag/keyring.h"
#include "kx-shared/util/secret_file.h"
#include "kx-shared/util/shared_secrets.h"
#include "platform/base64.h"
#include "platform/fileio.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/json_member.h"
#include "platform/random.h"
#include "platform/timeval.h"

namespace kxshared::util {
namespace {

using platform::Fail;
using platform::Ok;
using platform::Time;

constexpr int64_t kFormat = 1;

struct KeyFile {
  int64_t format = 0;
  std::string key;
  std::vector<std::string> retired;
  Time createdAt;
  Time updatedAt;
};

// The process state: whether a file was applied, and its current key.
struct State {
  std::mutex mu;
  bool loaded = false;
  std::string key;
};
State& S() {
  static State s;
  return s;
}

std::mutex pathMu;
std::function<std::string()>& PathFunc() {
  static std::function<std::string()> fn = [] {
    return platform::DataDir() + "/" + std::string(kInstallationKeyFileName);
  };
  return fn;
}

bool containsString(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Appends s unless present; whether the list grew.
bool appendUnique(std::vector<std::string>& list, std::string_view s) {
  if (containsString(list, s)) return false;
  list.emplace_back(s);
  return true;
}

void removeString(std::vector<std::string>& list, std::string_view s) {
  std::erase(list, std::string(s));
}

template <class T>
void ReadMember(const nlohmann::json& j, std::string_view key, T& out) {
  if (const auto* m = platform::JsonMember(j, key); m && !m->is_null()) m->get_to(out);
}

platform::Result<KeyFile> readInstallationKeyFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return Fail(data.error());
  KeyFile f;
  try {
    nlohmann::json j = nlohmann::json::parse(*data);
    if (!j.is_object()) throw std::runtime_error("the file is not a JSON object");
    ReadMember(j, "format", f.format);
    ReadMember(j, "key", f.key);
    ReadMember(j, "retired", f.retired);
    ReadMember(j, "createdAt", f.createdAt);
    ReadMember(j, "updatedAt", f.updatedAt);
  } catch (const std::exception& e) {
    return Fail(platform::errors::Errorf("the installation key file at %s is not readable: %w",
                                         path, platform::errors::New(e.what())));
  }
  if (f.key.empty() && f.retired.empty()) {
    return Fail(platform::errors::Errorf("the installation key file at %s carries no key", path));
  }
  if (f.format != kFormat) {
    return Fail(platform::errors::Errorf(
        "the installation key file at %s is format %d, this build understands %d", path, f.format,
        kFormat));
  }
  return f;
}

platform::Result<std::string> marshalInstallationKeyFile(const std::string& path,
                                                         const KeyFile& f) {
  if (auto st = EnsureParentFolder(path); !st) {
    return Fail(
        platform::errors::Errorf("create the directory for the installation key: %w", st.error()));
  }
  nlohmann::ordered_json j;
  j["format"] = f.format;
  j["key"] = f.key;
  if (!f.retired.empty()) j["retired"] = f.retired;
  try {
    j["createdAt"] = f.createdAt;
    j["updatedAt"] = f.updatedAt;
  } catch (const std::exception& e) {
    return Fail(platform::errors::New(e.what()));
  }
  return platform::MarshalJson(j);
}

platform::Status createInstallationKeyFile(const std::string& path, const KeyFile& f) {
  auto data = marshalInstallationKeyFile(path, f);
  if (!data) return Fail(data.error());
  return CreateSecretFile(path, *data);
}

platform::Status replaceInstallationKeyFile(const std::string& path, const KeyFile& f) {
  auto data = marshalInstallationKeyFile(path, f);
  if (!data) return Fail(data.error());
  return ReplaceSecretFile(path, *data);
}

void Touch(KeyFile& f) {
  f.format = kFormat;
  f.updatedAt = Time::NowUTC();
  if (f.createdAt.IsZero()) f.createdAt = f.updatedAt;
}

// Under S().mu.
void applyInstallationKey(const KeyFile& f) {
  if (!f.key.empty()) kitbag::SetSecretKey(f.key);
  for (const auto& k : f.retired) kitbag::AddSecretDecryptionKey(k);
  kitbag::AddSecretDecryptionKey(DefaultSecretPassphrase());
  S().key = f.key;
  S().loaded = true;
}

platform::Result<KeyFile> loadOrCreateInstallationKey(const std::string& path) {
  auto f = readInstallationKeyFile(path);
  if (f && !f->key.empty()) return f;
  if (f) {
    f->key = NewInstallationKeyMaterial();
    Touch(*f);
    if (auto st = replaceInstallationKeyFile(path, *f); !st) return Fail(st.error());
    return f;
  }
  if (!IsNotExist(f.error())) return Fail(f.error());
  KeyFile fresh;
  fresh.format = kFormat;
  fresh.key = NewInstallationKeyMaterial();
  fresh.createdAt = Time::NowUTC();
  if (auto st = createInstallationKeyFile(path, fresh); !st) {
    // Another process may have created the file meanwhile: use its key.
    if (auto theirs = readInstallationKeyFile(path)) return theirs;
    return Fail(st.error());
  }
  return fresh;
}

// The read of hold and adopt: a missing file is an empty record.
platform::Result<KeyFile> readOrEmpty(const std::string& path) {
  auto f = readInstallationKeyFile(path);
  if (!f && IsNotExist(f.error())) return KeyFile{};
  return f;
}

}  // namespace

std::string InstallationKeyPath() {
  std::function<std::string()> fn;
  {
    std::lock_guard lk(pathMu);
    fn = PathFunc();
  }
  return fn();
}

std::function<std::string()> SetInstallationKeyPathFunc(std::function<std::string()> fn) {
  std::lock_guard lk(pathMu);
  return std::exchange(PathFunc(), std::move(fn));
}

platform::Result<bool> LoadInstallationKey() {
  std::lock_guard lk(S().mu);
  if (S().loaded) return !S().key.empty();
  auto f = readInstallationKeyFile(InstallationKeyPath());
  if (!f) {
    if (IsNotExist(f.error())) return false;
    return Fail(f.error());
  }
  applyInstallationKey(*f);
  return !S().key.empty();
}

platform::Status InitInstallationKey() {
  std::lock_guard lk(S().mu);
  if (S().loaded && !S().key.empty()) return Ok();
  auto f = loadOrCreateInstallationKey(InstallationKeyPath());
  if (!f) return Fail(f.error());
  applyInstallationKey(*f);
  return Ok();
}

bool HasInstallationKey() {
  std::lock_guard lk(S().mu);
  return S().loaded && !S().key.empty();
}

platform::Result<std::string> InstallationKey() {
  std::lock_guard lk(S().mu);
  if (!S().loaded) return Fail(ErrInstallationKeyNotLoaded);
  return S().key;
}

std::string InstallationKeyFingerprint() {
  std::lock_guard lk(S().mu);
  if (!S().loaded) return "";
  return FingerprintInstallationKey(S().key);
}

std::string FingerprintInstallationKey(std::string_view key) {
  if (key.empty()) return "";
  return kitbag::SHA256Hex("kxrv-installation-key|" + std::string(key)).substr(0, 16);
}

std::string NewInstallationKeyMaterial() {
  return platform::Base64Encode(platform::RandomBytes(32), platform::Base64Form::RawURL);
}

platform::Status HoldInstallationKey(std::string_view key) {
  if (key.empty()) return Fail(platform::errors::New("refusing to hold an empty installation key"));
  std::lock_guard lk(S().mu);
  if (key == S().key) return Ok();
  const std::string path = InstallationKeyPath();
  auto f = readOrEmpty(path);
  if (!f) return Fail(f.error());
  f->format = kFormat;
  if (appendUnique(f->retired, key)) {
    Touch(*f);
    if (auto st = replaceInstallationKeyFile(path, *f); !st) return st;
  }
  kitbag::AddSecretDecryptionKey(key);
  S().loaded = true;
  return Ok();
}

platform::Status PromoteInstallationKey(std::string_view key) {
  if (key.empty()) {
    return Fail(platform::errors::New("refusing to promote an empty installation key"));
  }
  std::lock_guard lk(S().mu);
  const std::string path = InstallationKeyPath();
  auto f = readInstallationKeyFile(path);
  if (!f) return Fail(f.error());
  if (f->key == key) {
    if (!(S().loaded && S().key == key)) applyInstallationKey(*f);
    return Ok();
  }
  if (!containsString(f->retired, key)) {
    return Fail(platform::errors::New("refusing to write under a key this node was never given"));
  }
  KeyFile next = *f;
  removeString(next.retired, key);
  if (!f->key.empty()) appendUnique(next.retired, f->key);
  next.key = key;
  Touch(next);
  if (auto st = replaceInstallationKeyFile(path, next); !st) return st;
  applyInstallationKey(next);
  return Ok();
}

platform::Status AdoptInstallationKey(std::string_view key) {
  if (key.empty()) {
    return Fail(platform::errors::New("refusing to adopt an empty installation key"));
  }
  std::lock_guard lk(S().mu);
  const std::string path = InstallationKeyPath();
  auto f = readOrEmpty(path);
  if (!f) return Fail(f.error());
  if (f->key == key) {
    if (!S().loaded) applyInstallationKey(*f);
    return Ok();
  }
  KeyFile next;
  next.format = kFormat;
  next.key = key;
  next.retired = f->retired;
  if (!f->key.empty()) appendUnique(next.retired, f->key);
  if (S().loaded && !S().key.empty() && S().key != key) appendUnique(next.retired, S().key);
  next.createdAt = f->createdAt;
  Touch(next);
  if (auto st = replaceInstallationKeyFile(path, next); !st) return st;
  applyInstallationKey(next);
  return Ok();
}

namespace internal {
void ResetInstallationKeyStateForTest() {
  std::lock_guard lk(S().mu);
  S().loaded = false;
  S().key.clear();
}
}  // namespace internal

}  // namespace kxshared::util
