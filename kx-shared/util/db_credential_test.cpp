#include "kx-shared/util/db_credential.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "kx-shared/util/util_test_support.h"
#include "platform/net.h"

namespace kxshared::util {
namespace {

using Cred = DBCredential;

class DBCredentialTest : public testing::SecretFilesTest {
 protected:
  static nlohmann::json JSON(const std::string& text) { return nlohmann::json::parse(text); }
};

TEST_F(DBCredentialTest, WithoutAUsableFileOnlyTheFallbackIsOffered) {
  const std::vector<Cred> onlyFallback{{"kxserver", "fb", false, false}};
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
  } cases[] = {
      {"no file", nullptr},
      {"format 2", R"({"format":2,"username":"kxserver","password":"p"})"},
      {"no password at all", R"({"format":1,"username":"kxserver","password":""})"},
      {"no user name", R"({"format":1,"username":"","password":"p"})"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(credPath_);
    if (c.file) Put(credPath_, c.file);
    EXPECT_EQ(DBCredentials("fb"), onlyFallback) << c.name;
    EXPECT_FALSE(HasDBCredential()) << c.name;
  }
}

TEST_F(DBCredentialTest, CandidatesArePendingThenConfirmedThenFallback) {
  Put(credPath_,
      R"({"format":1,"username":"kxserver","password":"old","pending":"new","extra":true})");
  std::vector<Cred> want{{"kxserver", "new", true, true},
                         {"kxserver", "old", true, false},
                         {"kxserver", "fb", false, false}};
  EXPECT_EQ(DBCredentials("fb"), want);
  EXPECT_TRUE(HasDBCredential());
}

TEST_F(DBCredentialTest, ProvisionCreatesAPrivateFileInAPrivateFolder) {
  ASSERT_TRUE(ProvisionDBCredential("kxserver", "pw1"));
  // Compact, members in their fixed order, no "pending".
  std::string text = Read(credPath_);
  EXPECT_EQ(text.find(R"({"format":1,"username":"kxserver","password":"pw1","createdAt":")"), 0u)
      << text;
  EXPECT_NE(text.find(R"("updatedAt":"0001-01-01T00:00:00Z"})"), std::string::npos) << text;
  EXPECT_EQ(Mode(credPath_), 0600u);
  EXPECT_EQ(Mode(dir_.Path("data")), 0700u);

  auto again = ProvisionDBCredential("kxserver", "pw2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "this installation already has a database credential");
  EXPECT_EQ(ProvisionDBCredential("", "x").error().Message(),
            "refusing to record an empty database credential");
}

TEST_F(DBCredentialTest, ProvisionNeverOverwritesAnUnusableFile) {
  const std::string unusable = R"({"format":2,"username":"kxserver","password":"p"})";
  Put(credPath_, unusable);
  auto st = ProvisionDBCredential("kxserver", "pw");
  ASSERT_FALSE(st);
  const auto* e = st.error().As<platform::ErrnoError>();
  ASSERT_NE(e, nullptr) << st.error().Message();
  EXPECT_EQ(e->Errno(), EEXIST);
  EXPECT_EQ(Read(credPath_), unusable);
}

TEST_F(DBCredentialTest, RecordPendingOnAMissingFileHoldsOnlyThePending) {
  Put(credPath_ + ".new", "left over by a crashed writer");
  ASSERT_TRUE(RecordPendingDBPassword("kxserver", "next"));
  auto j = JSON(Read(credPath_));
  EXPECT_EQ(j["password"], "");
  EXPECT_EQ(j["pending"], "next");
  EXPECT_NE(j["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(Mode(credPath_), 0600u);
  EXPECT_FALSE(std::filesystem::exists(credPath_ + ".new"));
  // Only the pending password: dropping it removes the file.
  ASSERT_TRUE(ClearPendingDBPassword());
  EXPECT_FALSE(std::filesystem::exists(credPath_));
  ASSERT_TRUE(ClearPendingDBPassword());  // nothing left to drop
}

TEST_F(DBCredentialTest, RecordPendingRefusesAFileOfAnotherFormat) {
  const std::string format2 = R"({"format":2,"username":"kxserver","password":"p"})";
  Put(credPath_, format2);
  auto st = RecordPendingDBPassword("kxserver", "next");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the database credential file at " + credPath_ +
                                      " is format 2, this build understands 1");
  EXPECT_EQ(Read(credPath_), format2);
}

TEST_F(DBCredentialTest, RotationStepsKeepOrDropThePending) {
  ASSERT_TRUE(ProvisionDBCredential("kxserver", "old"));
  ASSERT_TRUE(RecordPendingDBPassword("kxserver", "new"));
  auto j = JSON(Read(credPath_));
  EXPECT_EQ(j["password"], "old");
  EXPECT_EQ(j["pending"], "new");

  // The server refused the change: the pending password goes, the file stays.
  ASSERT_TRUE(ClearPendingDBPassword());
  j = JSON(Read(credPath_));
  EXPECT_EQ(j["password"], "old");
  EXPECT_FALSE(j.contains("pending"));

  ASSERT_TRUE(RecordPendingDBPassword("kxserver", "new"));
  ASSERT_TRUE(ConfirmDBPassword("kxserver", "new"));
  std::string confirmed = Read(credPath_);
  j = JSON(confirmed);
  EXPECT_EQ(j["password"], "new");
  EXPECT_FALSE(j.contains("pending"));
  // Confirming what is already stored writes nothing, "updatedAt" included.
  ASSERT_TRUE(ConfirmDBPassword("kxserver", "new"));
  EXPECT_EQ(Read(credPath_), confirmed);
}

TEST_F(DBCredentialTest, DiscardRemovesTheFileAndToleratesItsAbsence) {
  ASSERT_TRUE(ProvisionDBCredential("kxserver", "pw"));
  ASSERT_TRUE(DiscardDBCredential());
  EXPECT_FALSE(std::filesystem::exists(credPath_));
  EXPECT_TRUE(DiscardDBCredential());
}

TEST(NewDBPassword, Is43URLSafeCharacters) {
  for (int i = 0; i < 50; ++i) {
    std::string p = NewDBPassword();
    EXPECT_EQ(p.size(), 43u);
    EXPECT_EQ(
        p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << p;
  }
  EXPECT_NE(NewDBPassword(), NewDBPassword());
}

}  // namespace
}  // namespace kxshared::util
