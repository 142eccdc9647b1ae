// Fixture of the secret-file tests: both files in a fresh folder (one level
// below the temporary folder, so that its creation is tested too), the key
// ring emptied and the default secret key made current, the installation key
// state forgotten.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "kitbag/keyring.h"
#include "kx-shared/util/db_credential.h"
#include "kx-shared/util/installation_key.h"
#include "kx-shared/util/shared_secrets.h"
#include "platform/fileio.h"
#include "platform/testing/temp_dir.h"

namespace kxshared::util::testing {

class SecretFilesTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    credPath_ = dir_.Path("data/" + std::string(kDBCredentialFileName));
    keyPath_ = dir_.Path("data/" + std::string(kInstallationKeyFileName));
    oldCred_ = SetDBCredentialPathFunc([p = credPath_] { return p; });
    oldKey_ = SetInstallationKeyPathFunc([p = keyPath_] { return p; });
    kitbag::internal::ResetSecretRingForTest();
    ApplyDefaultSecretKey();
    internal::ResetInstallationKeyStateForTest();
  }
  void TearDown() override {
    SetDBCredentialPathFunc(oldCred_);
    SetInstallationKeyPathFunc(oldKey_);
    internal::ResetInstallationKeyStateForTest();
    kitbag::internal::ResetSecretRingForTest();
  }

  static std::string Read(const std::string& path) {
    auto d = platform::ReadFile(path);
    return d ? *d : std::string("<missing>");
  }
  static void Put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(platform::WriteFileAtomic(path, text, 0600));
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string credPath_;
  std::string keyPath_;

 private:
  std::function<std::string()> oldCred_;
  std::function<std::string()> oldKey_;
};

}  // namespace kxshared::util::testing
