#include "kx-shared/util/installation_key.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "kitbag/hashes.h"
#include "kitbag/keyring.h"
#include "kx-shared/util/secret_file.h"
#include "kx-shared/util/shared_secrets.h"
#include "platform/base64.h"
#include "kitbag/folders.h"
#include "platform/random.h"
#include "platform/timeval.h"

namespace kxshared::util {
namespace {

using platform::Fail;
using platform::Ok;
using platform::Time;

constexpr int64_t kFormat = kSecretFileFormat;

constexpr std::string_view kWhat = "installation key";

struct KeyFile {
  int64_t format = 0;
  std::string key;
  std::vector<std::string> retired;
  Time createdAt;
  Time updatedAt;
};
KX_RECORD_FIELDS(KeyFile, platform::jsonrec::F("format", &KeyFile::format),
                 platform::jsonrec::F("key", &KeyFile::key),
                 platform::jsonrec::F("retired", &KeyFile::retired, platform::jsonrec::kOmitEmpty),
                 platform::jsonrec::F("createdAt", &KeyFile::createdAt),
                 platform::jsonrec::F("updatedAt", &KeyFile::updatedAt));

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

ReplaceablePath& Path() {
  static ReplaceablePath path(
      [] { return kitbag::DataDir() + "/" + std::string(kInstallationKeyFileName); });
  return path;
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

platform::Result<KeyFile> readInstallationKeyFile(const std::string& path) {
  auto r = ReadSecretFile<KeyFile>(path, kWhat);
  if (!r) return r;
  const KeyFile& f = *r;
  if (f.key.empty() && f.retired.empty()) {
    return Fail(platform::errors::Errorf("the installation key file at %s carries no key", path));
  }
  if (f.format != kFormat) {
    return Fail(platform::errors::Errorf(
        "the installation key file at %s is format %d, this build understands %d", path, f.format,
        kFormat));
  }
  return r;
}

platform::Status createInstallationKeyFile(const std::string& path, const KeyFile& f) {
  return WriteSecretFile(path, f, kWhat, SecretFileWrite::kCreate);
}

platform::Status replaceInstallationKeyFile(const std::string& path, const KeyFile& f) {
  return WriteSecretFile(path, f, kWhat, SecretFileWrite::kReplace);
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
    StampSecretFile(*f);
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

std::string InstallationKeyPath() { return Path().Get(); }

std::function<std::string()> SetInstallationKeyPathFunc(std::function<std::string()> fn) {
  return Path().Set(std::move(fn));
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
    StampSecretFile(*f);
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
  StampSecretFile(next);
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
  StampSecretFile(next);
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
