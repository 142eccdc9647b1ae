#include "quillasrv/server/users.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "quillasrv/server/bcrypt.h"

namespace quillasrv::server {
namespace {

TEST(Roles, Table) {
  struct Row {
    std::string role;
    bool valid, admin, write;
  };
  for (const Row& r : std::vector<Row>{{"admin", true, true, true},
                                       {"rw", true, false, true},
                                       {"ro", true, false, false},
                                       {"svc", true, true, true},
                                       {"Admin", false, false, false},
                                       {"", false, false, false}}) {
    EXPECT_EQ(RoleIsValid(r.role), r.valid) << r.role;
    EXPECT_EQ(RoleIsAdmin(r.role), r.admin) << r.role;
    EXPECT_EQ(RoleCanWrite(r.role), r.write) << r.role;
  }
}

TEST(InitUsersObject, DropsInvalidUsersAndNeedsAnAdmin) {
  InitUsersObject o{"/m", {{"", "h", "admin"}, {"Bob", "h", "rw"}, {"carol", "h", "Admin"}}};
  auto st = o.SanitizeAndValidate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "at least one admin user is required");

  InitUsersObject svcOnly{"/m", {{"s", "h", "svc"}}};
  EXPECT_EQ(svcOnly.SanitizeAndValidate().error().Message(), "at least one admin user is required");

  InitUsersObject ok{"/m", {{"Root", "h", "admin"}, {"x", "h", "bogus"}, {"Bob", "h2", "rw"}}};
  ASSERT_TRUE(ok.SanitizeAndValidate());
  ASSERT_EQ(ok.Users.size(), 2u);
  EXPECT_EQ(ok.Users[0].ID, "root");
  EXPECT_EQ(ok.Users[1].ID, "bob");
  EXPECT_EQ(ok.Users[1].Password, "h2");

  InitUsersObject noPath{"", {{"root", "h", "admin"}}};
  EXPECT_EQ(noPath.SanitizeAndValidate().error().Message(), "metadataPath is required");
}

class InitFiles : public platform::testing::TempDirTest {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    return dir_.Write(name, text);
  }
};

TEST_F(InitFiles, RefusalsBeforeAnyDatabaseIsOpened) {
  int opened = 0;
  DatabaseOpener counting =
      [&](std::string_view, std::string_view,
          const std::vector<DbOption>&) -> platform::Result<std::shared_ptr<quilla::Database>> {
    ++opened;
    return platform::Fail(platform::errors::New("no database in this test"));
  };
  std::string meta = dir_.Path("meta");
  std::string good =
      "metadataPath: " + meta + "\nusers:\n  - {_id: root, password: h, role: admin}\n";
  struct Case {
    std::string file, text, want;
  };
  std::vector<Case> cases = {
      {"i.YAML", good, "unsupported file type: .YAML"},
      {"init", good, "unsupported file type: "},
      {"i.yaml", "metadataPath: " + meta + "\nusers:\n  - {_id: s, password: h, role: svc}\n",
       "invalid server init object: at least one admin user is required"},
      {"j.json", "{", ""},
  };
  for (const Case& c : cases) {
    auto st = InitUsersFromFile(Write(c.file, c.text), false, counting);
    ASSERT_FALSE(st) << c.file;
    if (!c.want.empty())
      EXPECT_EQ(st.error().Message(), c.want) << c.file;
    else
      EXPECT_TRUE(st.error().Message().starts_with("failed to unmarshal data: ")) << c.file;
  }
  EXPECT_EQ(InitUsersFromFile(dir_.Path("none.yaml"), false, counting).error().Message(),
            "file does not exist: " + dir_.Path("none.yaml"));
  EXPECT_EQ(opened, 0);

  // A soft initialisation of an existing metadata database changes nothing.
  std::filesystem::create_directories(dir_.Path("meta/6d65746164617461"));
  auto soft = InitUsersFromFile(Write("ok.yaml", good), false, counting);
  ASSERT_FALSE(soft);
  EXPECT_EQ(soft.error().Message(),
            "failed to initialize server metadata: metadata directory already exists: " + meta +
                " (user `force` to re-init)");
  EXPECT_EQ(opened, 0);
  // With force the database is opened (and this test's opener fails).
  auto hard = InitUsersFromFile(Write("ok2.yaml", good), true, counting);
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().Message(),
            "failed to initialize server metadata: no database in this test");
  EXPECT_EQ(opened, 1);
}

TEST(ApplyUserUpdate, PasswordAndRole) {
  ServerUser stored{"bob", "old-hash", "rw"};
  auto keep = ApplyUserUpdate(stored, {"bob", "", "ro"}, false);
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->Password, "old-hash");
  EXPECT_EQ(keep->Role, "ro");
  auto hashed = ApplyUserUpdate(stored, {"other", "$2b$given", "admin"}, true);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->ID, "bob");
  EXPECT_EQ(hashed->Password, "$2b$given");
  auto bad = ApplyUserUpdate(stored, {"bob", "", "boss"}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid role: boss");
}

TEST(UserJSON, KeyOrderAndCaseInsensitiveRead) {
  EXPECT_EQ(UserToJSON({"a", "", "ro"}).dump(), R"({"_id":"a","password":"","role":"ro"})");
  auto u = UserFromJSON(R"({"_ID":"x","Password":"p","ROLE":"rw","extra":1})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, "x");
  EXPECT_EQ(u->Password, "p");
  EXPECT_EQ(u->Role, "rw");
  EXPECT_FALSE(UserFromJSON(R"({"role": 3})"));
}

}  // namespace
}  // namespace quillasrv::server
