#include "kx-shared/model/user.h"

#include <gtest/gtest.h>

#include "kitbag/keyring.h"
#include "kx-shared/model/record_json.h"
#include "kx-shared/model/secondfactor.h"
#include "kx-shared/model/test_util.h"
#include "platform/testing/temp_dir.h"

namespace kxshared::model {
namespace {

constexpr const char* kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKWqN6rPSLaSpxdZ3nIewmf1au59Pug/OhFaWUq1Dj7Z me@host";
constexpr const char* kEd25519Rfc4716 =
    "---- BEGIN SSH2 PUBLIC KEY ----\n"
    "Comment: \"256-bit ED25519, converted by root@vm from OpenSSH\"\n"
    "AAAAC3NzaC1lZDI1NTE5AAAAIKWqN6rPSLaSpxdZ3nIewmf1au59Pug/OhFaWUq1Dj7Z\n"
    "---- END SSH2 PUBLIC KEY ----\n";
constexpr const char* kPpk =
    "PuTTY-User-Key-File-3: ssh-ed25519\r\nEncryption: none\r\nComment: c\r\nPublic-Lines: 2\r\n"
    "AAAAC3NzaC1lZDI1NTE5AAAAIKWqN6rPSLaSpxdZ3nIewmf1au59Pug/OhFaWUq1\r\nDj7Z\r\n"
    "Private-Lines: 1\r\nAAAA\r\nPrivate-MAC: 00\r\n";
constexpr const char* kBcrypt = "$2y$07$BCryptRequires22Chrcte/VlQH0piJtjXl.0t1XkA8pw9dMXTpOq";

class UserRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    kitbag::SetSecretKey("user-test-key");
    kv_ = std::make_shared<MemoryKVStore>();
    svc_->kv = kv_;
    svc_->siteConfig = [this](std::string_view) -> platform::Result<SiteAccountSettings> {
      return settings_;
    };
    ASSERT_TRUE(KVUpsert(*svc_, "KX_s1", "VFS", "home1", Doc{{"_id", "home1"}}));
    ASSERT_TRUE(KVUpsert(*svc_, "KX_s1", "VFS", "pubfs", Doc{{"_id", "pubfs"}}));
    ASSERT_TRUE(KVUpsert(*svc_, "KX_s1", "Scripts", "sc1", Doc{{"_id", "sc1"}}));
    ASSERT_TRUE(KVUpsert(*svc_, "KX_s1", "LDAPConfigs", "ldap1", Doc{{"_id", "ldap1"}}));
    settings_.passComplexity.MinLength = 8;
    settings_.passStorageMode = "fips140sha512";
  }
  void TearDown() override { kitbag::internal::ResetSecretRingForTest(); }

  static User Base(std::string name = "bob") {
    User u;
    u.ID = std::move(name);
    u.Type = "NormalUser";
    u.AuthTypes = {"Password"};
    u.Subsystems = {"ssh2_sftp"};
    u.Home.VFSID = "home1";
    u.Password.Version = "BCrypt";
    u.Password.Payload = kBcrypt;
    return u;
  }
  static const ValidationErrorEx* VE(const platform::Status& st) {
    return st ? nullptr : st.error().As<ValidationErrorEx>();
  }

  std::shared_ptr<ModelServices> svc_ = std::make_shared<ModelServices>();
  const ModelServices& svc() const { return *svc_; }
  std::shared_ptr<MemoryKVStore> kv_;
  SiteAccountSettings settings_;
};

TEST_F(UserRecord, NamesAreStoredLowerCase) {
  User u = Base("Bob");
  ASSERT_TRUE(u.Save(svc(), "s1"));
  EXPECT_EQ(kv_->Keys("KX_s1", "Users"), std::vector<std::string>{"bob"});
  User loaded;
  ASSERT_TRUE(UserLoad(svc(), loaded, "s1", "BOB"));
  EXPECT_EQ(loaded.ID, "bob");
  EXPECT_FALSE(loaded.UID.empty());
  EXPECT_FALSE(loaded.CreatedAt.IsZero());
  EXPECT_EQ(loaded.PasswordExpiryMode, "strict");

  User raw = Base("Bob");
  auto st = raw.validate(svc(), "s1");
  ASSERT_NE(VE(st), nullptr);
  EXPECT_EQ(VE(st)->Errors.at("id"), "Username cannot contain uppercase characters");

  // A later save keeps the stored uid.
  User again = Base("bob");
  again.UID = "other";
  ASSERT_TRUE(again.Save(svc(), "s1"));
  EXPECT_EQ(again.UID, loaded.UID);
}

TEST_F(UserRecord, AuthTypesAndLists) {
  User u = Base();
  u.AuthTypes = {"PKI", "PKI", "pki", "Password", "Foo"};
  u.Subsystems = {"ftp", "ftp", "telnet", "https"};
  u.AllowedCommandSets = {"hash", "ls", "hash"};
  ASSERT_TRUE(u.Save(svc(), "s1"));
  EXPECT_EQ(u.AuthTypes, (std::vector<std::string>{"PKI", "Password"}));
  EXPECT_EQ(u.Subsystems, (std::vector<std::string>{"ftp", "https"}));
  EXPECT_EQ(u.AllowedCommandSets, (std::vector<std::string>{"hash", "hash"}));

  User g = Base("staff");
  g.Type = "LDAPGroup";
  g.LDAPServerID = "ldap1";
  g.AuthTypes = {"PKI"};
  g.PasswordMaxAgeDays = 30;
  ASSERT_TRUE(g.Save(svc(), "s1"));
  EXPECT_EQ(g.AuthTypes, (std::vector<std::string>{"PKI", "Password"}));
  EXPECT_EQ(g.Password.Version, "None");
  EXPECT_EQ(g.PasswordMaxAgeDays, 0);
  g.LDAPServerID = "missing";
  auto st = g.Save(svc(), "s1");
  ASSERT_NE(VE(st), nullptr);
  EXPECT_EQ(VE(st)->Issues.at("ldap_server_id")[0].Code, "model.user.ldapServer.notFound");
}

TEST_F(UserRecord, FolderAndOverrideKeysAreCleaned) {
  User u = Base();
  u.VirtualFolders["pub/"] = {"pubfs", {"fileGet", "fileGet", "dirList"}, true, "Pub"};
  u.VirtualFolders["/"] = {"pubfs", {}, false, ""};
  u.PermissionOverride["/logs/*.log"] = {{"fileGet"}};
  u.PermissionOverride["."] = {{"fileGet"}};
  u.PermissionOverride["a//b/../c"] = {{"filePut"}};
  ASSERT_TRUE(u.Save(svc(), "s1"));
  ASSERT_EQ(u.VirtualFolders.size(), 1u);
  EXPECT_EQ(u.VirtualFolders.at("/pub").Permissions,
            (std::vector<std::string>{"fileGet", "dirList"}));
  std::vector<std::string> keys;
  for (auto& [k, v] : u.PermissionOverride) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"/a/c", "/logs/*.log"}));
}

TEST_F(UserRecord, NoSignInMethodFailsButRestores) {
  User u = Base();
  u.Password = {};
  u.Password.Version = "None";
  auto st = u.Save(svc(), "s1");
  ASSERT_NE(VE(st), nullptr);
  EXPECT_EQ(VE(st)->Issues.at("authTypes")[0].Code, "model.user.login.none");
  EXPECT_EQ(kv_->Count("KX_s1", "Users"), 0u);
  ASSERT_TRUE(u.save(svc(), "s1", true));
  EXPECT_EQ(kv_->Count("KX_s1", "Users"), 1u);

  // With a passkey counted through the passkey records, it validates.
  svc_->userHooks = UserRecordHooks(
      {.countPasskeys = [](auto, auto kind, auto owner) -> platform::Result<size_t> {
        return kind == "User" && owner == "bob" ? 1 : 0;
      }});
  User p = Base();
  p.Password.SetToNone();
  EXPECT_TRUE(p.Check(svc(), "s1"));
}

TEST_F(UserRecord, PlainPasswordRules) {
  User shortPw = Base();
  shortPw.Password = {.Version = "Plain", .Payload = "abc1234"};
  auto st = shortPw.Save(svc(), "s1");
  ASSERT_NE(VE(st), nullptr);
  const auto& issue = VE(st)->Issues.at("password")[0];
  EXPECT_EQ(issue.Code, "model.password.minLength");
  EXPECT_EQ(issue.Message, "The password minimum length must be: 8");
  EXPECT_EQ(issue.Params, (nlohmann::ordered_json{{"minLength", 8}}));
  EXPECT_EQ(shortPw.Password.Version, "Plain");
  EXPECT_EQ(kv_->Count("KX_s1", "Users"), 0u);

  User ok = Base();
  ok.Password = {.Version = "Plain", .Payload = "abcd1234"};
  Time before = Time::NowUTC();
  ASSERT_TRUE(ok.Save(svc(), "s1"));
  EXPECT_EQ(ok.Password.Version, "PBKDF2");
  EXPECT_EQ(ok.Password.StorageMode, "fips140sha512");
  EXPECT_GE(ok.Password.ChangedAt, before);
  EXPECT_TRUE(ok.Password.Check(svc(), "abcd1234"));

  settings_.passComplexity = {.MinLength = 1, .RequireUpper = true, .RequireSpecial = true};
  User classes = Base();
  classes.Password = {.Version = "Plain", .Payload = "\u01c5 x"};  // title case, a space
  EXPECT_TRUE(classes.Check(svc(), "s1"));
  User none = Base();
  none.Password = {.Version = "Plain", .Payload = "abc"};
  auto bad = none.Check(svc(), "s1");
  ASSERT_NE(VE(bad), nullptr);
  EXPECT_EQ(VE(bad)->Errors.at("password"),
            "The password must contain at least one uppercase character, The password must "
            "contain at least one special character");

  settings_ = {};
  svc_->siteConfig = [](std::string_view) -> platform::Result<SiteAccountSettings> {
    return platform::Fail(platform::errors::New("no configuration"));
  };
  User noCfg = Base();
  noCfg.Password = {.Version = "Plain", .Payload = "whatever1"};
  EXPECT_EQ(noCfg.Check(svc(), "s1").error().Message(), "no configuration");
}

TEST_F(UserRecord, AuthenticatorSecrets) {
  User u = Base();
  u.AuthenticatorType = "NoAuthenticator";
  ASSERT_TRUE(u.AuthenticatorSecret.Set("JBSWY3DPEHPK3PXP"));
  ASSERT_TRUE(u.Save(svc(), "s1"));
  EXPECT_EQ(u.AuthenticatorSecret.Status, "Blank");
  EXPECT_TRUE(u.AuthenticatorSecret.Payload.empty());

  User t = Base("tom");
  t.AuthenticatorType = "TOTP";
  t.AuthenticatorSecret = {"Plain", "JBSWY3DPEHPK3PXP"};
  ASSERT_TRUE(t.Save(svc(), "s1"));
  EXPECT_EQ(t.AuthenticatorSecret.Status, "Encrypted");

  User r = Base("rex");
  r.AuthenticatorType = "TOTP";
  r.AuthenticatorSecret = {"Redacted", ""};
  auto st = r.Save(svc(), "s1");
  ASSERT_FALSE(st);
  const auto* ui = st.error().As<UIError>();
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->MessageRef().Code, "model.secret.redactedSaveBlocked");
  EXPECT_EQ(ui->Message(), "cannot save a redacted authenticator secret");
}

TEST_F(UserRecord, SaveResetsSecondFactorWhenTheSecretChanges) {
  User u = Base();
  u.AuthenticatorType = "TOTP";
  u.AuthenticatorSecret = {"Plain", "JBSWY3DPEHPK3PXP"};
  ASSERT_TRUE(u.Save(svc(), "s1"));
  ASSERT_TRUE(TrustDevice(svc(), "s1", "usr", "bob", 5, "laptop"));
  ASSERT_TRUE(u.Save(svc(), "s1"));  // same secret: devices stay
  EXPECT_EQ(ListTrustedDevices(svc(), "s1", "usr", "bob")->size(), 1u);
  u.AuthenticatorSecret = {"Plain", "KRSXG5CTMVRXEZLU"};
  ASSERT_TRUE(u.Save(svc(), "s1"));
  EXPECT_TRUE(ListTrustedDevices(svc(), "s1", "usr", "bob")->empty());
}

TEST_F(UserRecord, SpeedLimitsAndHandlers) {
  User u = Base();
  u.SpeedLimits = {
      {"10.0.0.0/8", 1, 2}, {"192.0.2.1", 0, 0}, {"2001:db8::1", 3, 4}, {"example.com", 5, 6}};
  u.EventHandlers = {{.Event = "OnBlocklistAdd", .Script = "sc1"},
                     {.Event = "OnNothing", .Script = "sc1"},
                     {.Event = "OnAuthFail", .Script = "missing"},
                     {.Event = "OnAuthFail", .Script = ""},
                     {.Event = "OnAuthPKI", .Script = "sc1", .Priority = 3, .ExecTimeoutSecs = 9}};
  ASSERT_TRUE(u.Save(svc(), "s1"));
  ASSERT_EQ(u.SpeedLimits.size(), 3u);
  EXPECT_EQ(u.SpeedLimits[2].Source, "2001:db8::1");
  ASSERT_EQ(u.EventHandlers.size(), 2u);
  EXPECT_EQ(u.EventHandlers[0].Event, "OnShieldBan");
  EXPECT_EQ(u.EventHandlers[0].Priority, 10);
  EXPECT_EQ(u.EventHandlers[0].ExecTimeoutSecs, 30);
  EXPECT_EQ(u.EventHandlers[1].Priority, 3);
  EXPECT_EQ(UserEventNames().size(), 67u);
}

TEST_F(UserRecord, SshKeysNormalisedAndDeduplicated) {
  User u = Base();
  u.AuthTypes = {"PKI"};
  u.Password.SetToNone();
  u.SSHPubKeys = {{.Name = "line", .Key = kEd25519}, {.Name = "block", .Key = kEd25519Rfc4716}};
  ASSERT_TRUE(u.Save(svc(), "s1"));
  ASSERT_EQ(u.SSHPubKeys.size(), 1u);
  EXPECT_EQ(u.SSHPubKeys[0].Name, "line");
  EXPECT_EQ(u.SSHPubKeys[0].Comment, "me@host");
  EXPECT_EQ(u.SSHPubKeys[0].Fingerprint, "SHA256:4Zrw8ykgOXHEHg+44Crn09CYEXjbzlHYLDERCmK4kng");
  EXPECT_EQ(u.SSHPubKeys[0].ID,
            testutil::TrimNewlines(*testutil::RunTool(
                "printf '%s' '" + u.SSHPubKeys[0].Fingerprint + "' | od -An -tx1 | tr -d ' \\n'")));

  User p = Base("pat");
  p.SSHPubKeys = {{.Key = kPpk, .Type = "ed25519"}};
  ASSERT_TRUE(p.Save(svc(), "s1"));
  ASSERT_EQ(p.SSHPubKeys.size(), 1u);
  EXPECT_EQ(p.SSHPubKeys[0].Key,
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKWqN6rPSLaSpxdZ3nIewmf1au59Pug/OhFaWUq1Dj7Z\n");
  EXPECT_EQ(p.SSHPubKeys[0].Name, "Public key (ed25519)");
  EXPECT_EQ(p.SSHPubKeys[0].Fingerprint, u.SSHPubKeys[0].Fingerprint);

  User bad = Base("bad");
  bad.SSHPubKeys = {{.Key = "not a key"}};
  EXPECT_FALSE(bad.Save(svc(), "s1"));
  EXPECT_EQ(kv_->Keys("KX_s1", "Users"), (std::vector<std::string>{"bob", "pat"}));
}

TEST_F(UserRecord, DsaPuttyKeyIsRefused) {
  if (!testutil::HaveTool("puttygen")) GTEST_SKIP() << "puttygen (putty-tools) not installed";
  platform::testing::TempDir tmp("dsa");
  const std::string& dir = tmp.path();
  auto ppk =
      testutil::RunTool(": > " + dir + "/empty && puttygen -q -t dsa -b 1024 --new-passphrase " +
                        dir + "/empty -o " + dir + "/k.ppk 2>/dev/null && cat " + dir + "/k.ppk");
  if (!ppk) GTEST_SKIP() << "puttygen cannot make DSA keys here";
  User u = Base();
  u.SSHPubKeys = {{.Key = *ppk}};
  EXPECT_FALSE(u.Save(svc(), "s1"));
}

TEST_F(UserRecord, DeleteCascadesThroughHooks) {
  User u = Base();
  ASSERT_TRUE(u.Save(svc(), "s1"));
  ASSERT_TRUE(KVUpsert(svc(), "KX_s1", "UserAppPasswords", "ap1", Doc{{"_id", "ap1"}}));
  ASSERT_TRUE(KVUpsert(svc(), "KX_s1", "UserAppPasswords", "ap2", Doc{{"_id", "ap2"}}));
  ASSERT_TRUE(KVUpsert(svc(), "KX_s1", "UserStats", "bob@node1", Doc{{"_id", "bob@node1"}}));
  std::vector<std::string> deletedOwners;
  svc_->userHooks = UserRecordHooks(
      {.deletePasskeys = [&](auto, auto kind, auto owner) -> platform::Status {
         deletedOwners.push_back(std::string(kind) + ":" + std::string(owner));
         return {};
       },
       .appPasswordIDsForUser = [](auto, auto) -> platform::Result<std::vector<std::string>> {
         return std::vector<std::string>{"ap1", "ap2"};
       }});
  ASSERT_TRUE(u.Delete(svc(), "s1"));
  EXPECT_EQ(deletedOwners, std::vector<std::string>{"User:bob"});
  EXPECT_EQ(kv_->Count("KX_s1", "UserAppPasswords"), 0u);
  EXPECT_EQ(kv_->Count("KX_s1", "Users"), 0u);
  EXPECT_EQ(kv_->Count("KX_s1", "UserStats"), 1u);

  svc_->userHooks = UserRecordHooks({.deletePasskeys = [](auto, auto, auto) -> platform::Status {
    return platform::Fail(platform::errors::New("store down"));
  }});
  User v = Base("vic");
  ASSERT_TRUE(v.Save(svc(), "s1"));
  EXPECT_EQ(v.Delete(svc(), "s1").error().Message(), "revoke passkeys for user vic: store down");
  EXPECT_EQ(kv_->Count("KX_s1", "Users"), 1u);
}

TEST_F(UserRecord, SsoBinding) {
  User u = Base();
  u.SSO = {.Enabled = false, .ProviderID = "  ", .RequireLocalMFAAfterSSO = true};
  ASSERT_TRUE(u.Save(svc(), "s1"));
  EXPECT_FALSE(u.SSO.RequireLocalMFAAfterSSO);
  EXPECT_EQ(u.SSO.ProviderID, "");

  User o = Base("olga");
  o.Type = "OIDCUser";
  o.CanUseAppPasswords = true;
  o.SSO.Enabled = true;
  auto st = o.Check(svc(), "s1");
  ASSERT_NE(VE(st), nullptr);
  EXPECT_EQ(VE(st)->Errors.at("sso.providerId"),
            "SSO provider ID cannot be empty when SSO is enabled");
  o.SSO.ProviderID = "nope";
  st = o.Check(svc(), "s1");
  EXPECT_EQ(VE(st)->Issues.at("sso.providerId")[0].Code, "model.user.ssoProvider.notFound");
  o.SSO.Enabled = false;
  st = o.Check(svc(), "s1");
  EXPECT_EQ(VE(st)->Errors.at("sso.enabled"), "SSO must be enabled for OIDC users");
  User n = Base("ned");
  n.CanUseAppPasswords = true;
  ASSERT_TRUE(n.Save(svc(), "s1"));
  EXPECT_FALSE(n.CanUseAppPasswords.has_value());
}

TEST_F(UserRecord, ValidationCollectsEveryFailure) {
  User u = Base();
  u.Home.VFSID = "nohome";
  u.VirtualFolders["/x"] = {"nofs", {}, false, ""};
  u.Subsystems = {"telnet"};
  u.AllowList = {{" 10.0.0.1 ", ""}, {"not-an-ip", ""}};
  auto st = u.Save(svc(), "s1");
  ASSERT_NE(VE(st), nullptr);
  const auto& e = VE(st)->Errors;
  EXPECT_EQ(e.at("home.vfsid"), "Home VFS ID nohome not found in DB");
  EXPECT_EQ(e.at("virtual_folders./x.vfsid"), "Virtual folder nofs not found in DB");
  EXPECT_EQ(e.at("subSystems"), "user must be allowed to use at least one subsystem");
  EXPECT_EQ(e.at("allowList.1"), "invalid IP address or network: not-an-ip");
  EXPECT_EQ(e.count("allowList.0"), 0u);
  EXPECT_EQ(u.AllowList[0].IPorNetwork, "10.0.0.1");
}

TEST_F(UserRecord, AllowListIncludesAndLoginGap) {
  SAList list{{{"192.0.2.7", ""}, {"10.0.0.0/8", ""}, {"2001:db8::/32", ""}, {"host", ""}}};
  EXPECT_TRUE(list.Includes("192.0.2.7"));
  EXPECT_TRUE(list.Includes("10.1.2.3"));
  EXPECT_TRUE(list.Includes("::ffff:10.1.2.3"));
  EXPECT_TRUE(list.Includes("2001:db8:1::5"));
  EXPECT_TRUE(list.Includes("host"));
  EXPECT_FALSE(list.Includes("11.0.0.1"));
  EXPECT_FALSE(list.Includes("2001:db9::1"));

  User u = Base();
  u.AuthTypes = {"Password", "PKI"};
  EXPECT_EQ(u.describeLoginMethodGap(),
            "it holds a password and no SSH public key; the authentication types enabled are: "
            "Password, PKI");
  EXPECT_EQ(u.GetAllowedLoginMethods(), (std::vector<std::string>{"password", "publickey"}));
  u.Password.SetToNone();
  u.AuthTypes.clear();
  EXPECT_EQ(u.describeLoginMethodGap(),
            "it holds no password and no SSH public key; no authentication type is enabled");
}

// Networks hold the addresses of their own family: an IPv6 network never
// holds an IPv4 address, unless it is written as an IPv4-mapped network.
TEST(AllowList, ContainmentFollowsTheAddressFamily) {
  struct Case {
    const char* entry;
    const char* address;
    bool want;
  } cases[] = {
      {"::/0", "1.2.3.4", false},
      {"::/0", "2001:db8::1", true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.1.2.3", false},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"0.0.0.0/0", "::ffff:1.2.3.4", true},
      {"2001:db8::/32", "1.2.3.4", false},
  };
  for (const auto& c : cases) {
    SAList list{{{c.entry, ""}}};
    EXPECT_EQ(list.Includes(c.address), c.want) << c.entry << " " << c.address;
  }
}

// ---- record exchange ----

TEST_F(UserRecord, PatchReplacesFolderMapsWhole) {
  User u = Base();
  u.VirtualFolders = {{"/a", {"pubfs", {"fileGet"}, true, ""}}, {"/b", {"pubfs", {}, false, ""}}};
  User none = u, one = u, same = u;
  Doc empty = {{"virtualFolders", Doc::object()}};
  ASSERT_TRUE(none.Patch(&empty, "s1"));
  EXPECT_TRUE(none.VirtualFolders.empty());
  Doc single = {{"virtualFolders", {{"/c", {{"vfsId", "pubfs"}}}}}};
  ASSERT_TRUE(one.Patch(&single, "s1"));
  ASSERT_EQ(one.VirtualFolders.size(), 1u);
  EXPECT_EQ(one.VirtualFolders.count("/c"), 1u);
  Doc other = {{"description", "x"}};
  ASSERT_TRUE(same.Patch(&other, "s1"));
  EXPECT_EQ(same.VirtualFolders, u.VirtualFolders);
  EXPECT_EQ(same.Description, "x");
  EXPECT_EQ(same.Patch(nullptr, "s1").error().Message(), "patch map cannot be nil");
}

TEST_F(UserRecord, RedactedRecordSentBackKeepsSecrets) {
  User u = Base();
  u.AuthenticatorType = "TOTP";
  u.AuthenticatorSecret = {"Plain", "JBSWY3DPEHPK3PXP"};
  ASSERT_TRUE(u.Save(svc(), "s1"));
  auto listed = UserLoadAndRedactAll(svc(), "s1", 0, 0, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const User& shown = (*listed)[0];
  EXPECT_EQ(shown.Password.Version, "Redacted");
  EXPECT_TRUE(shown.Password.Payload.empty() && shown.Password.Salt.empty());
  EXPECT_EQ(shown.AuthenticatorSecret.Status, "Redacted");

  Doc patch = *EncodeDoc(shown);
  patch["password"]["mustChange"] = true;
  User stored;
  ASSERT_TRUE(UserLoad(svc(), stored, "s1", "bob"));
  User upd = stored;
  ASSERT_TRUE(upd.Patch(&patch, "s1"));
  ASSERT_TRUE(upd.Save(svc(), "s1"));
  User after;
  ASSERT_TRUE(UserLoad(svc(), after, "s1", "bob"));
  EXPECT_EQ(after.Password.Payload, kBcrypt);
  EXPECT_EQ(after.Password.Version, "BCrypt");
  EXPECT_TRUE(after.Password.MustChange);
  EXPECT_EQ(*after.AuthenticatorSecret.Get(), "JBSWY3DPEHPK3PXP");

  Doc plainEmpty = {{"password", {{"version", "Plain"}, {"payload", ""}}}};
  User keep = after;
  ASSERT_TRUE(keep.Patch(&plainEmpty, "s1"));
  EXPECT_EQ(keep.Password, after.Password);

  Doc newPw = {{"password", {{"version", "Plain"}, {"payload", "n3wpassword"}}}};
  User change = after;
  ASSERT_TRUE(change.Patch(&newPw, "s1"));
  EXPECT_EQ(change.Password.Version, "Plain");
  EXPECT_EQ(change.Password.Payload, "n3wpassword");

  User blank = Base("bea");
  blank.AuthenticatorType = "NoAuthenticator";
  ASSERT_TRUE(blank.Save(svc(), "s1"));
  auto again = UserLoadAndRedactAll(svc(), "s1", 0, 0, 0);
  EXPECT_EQ((*again)[0].ID, "bea");
  EXPECT_EQ((*again)[0].AuthenticatorSecret.Status, "Blank");
}

TEST_F(UserRecord, PatchStampsChangedAtForNewHash) {
  User u = Base();
  u.Password.ChangedAt = Time::FromUnix(1000);
  Doc patch = {{"password", {{"version", "BCrypt"}, {"payload", "$2b$05$other"}}}};
  ASSERT_TRUE(u.Patch(&patch, "s1"));
  EXPECT_GT(u.Password.ChangedAt, Time::FromUnix(1000));
  User own = Base();
  own.Password.ChangedAt = Time::FromUnix(1000);
  Doc withTime = {
      {"password", {{"payload", "$2b$05$other"}, {"changedAt", "2020-01-01T00:00:00Z"}}}};
  ASSERT_TRUE(own.Patch(&withTime, "s1"));
  EXPECT_EQ(*own.Password.ChangedAt.Format(), "2020-01-01T00:00:00Z");
}

TEST_F(UserRecord, BackupRestoreAndReport) {
  User a = Base("ann");
  ASSERT_TRUE(a.Save(svc(), "s1"));
  User nobody = Base("nobody");
  nobody.Password.SetToNone();
  ASSERT_TRUE(nobody.save(svc(), "s1", true));
  UserExchange ex(svc_);
  auto data = ex.backup("s1");
  ASSERT_TRUE(data && data->has_value());
  EXPECT_NE((*data)->find(kBcrypt), std::string::npos);  // backups are not redacted

  ASSERT_TRUE(KVUpsert(svc(), "KX_s2", "VFS", "home1", Doc{{"_id", "home1"}}));
  ImportLog log;
  ASSERT_TRUE(ex.restore("s2", **data, "", log));
  EXPECT_EQ(kv_->Keys("KX_s2", "Users"), (std::vector<std::string>{"ann", "nobody"}));
  ASSERT_TRUE(reportUsersWithNoLoginMethod(svc(), "s2", log));
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].level, "warning");
  EXPECT_EQ(log.messages[0].vSite, "s2");
  EXPECT_EQ(log.messages[0].more.rfind("it holds no password and no SSH public key", 0), 0u);

  ImportLog bad;
  EXPECT_FALSE(ex.restore("s3", R"({"not":"a list"})", "", bad));
  ASSERT_EQ(bad.messages.size(), 1u);
  EXPECT_EQ(bad.messages[0].msg, "cannot unmashal users");
  EXPECT_EQ(kv_->Count("KX_s3", "Users"), 0u);

  ImportLog unknown;
  EXPECT_TRUE(ex.restore("", "[]", "", unknown));
  EXPECT_EQ(unknown.messages[0].msg, "cannot restore users for unknown vsite");

  ExchangeRegistry registry;
  RegisterAccountRecordKinds(registry, svc_);
  EXPECT_NE(registry.Lookup("Users"), nullptr);
  EXPECT_NE(registry.Lookup("VFS"), nullptr);
}

TEST_F(UserRecord, JsonRoundTrip) {
  User u = Base();
  u.VirtualFolders["/pub"] = {"pubfs", {"fileGet"}, true, "P"};
  u.CanUseAppPasswords = false;
  u.Type = "OIDCUser";
  auto d = EncodeDoc(u);
  ASSERT_TRUE(d);
  std::vector<std::string> keys;
  for (auto& [k, v] : d->items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "_id");
  EXPECT_EQ(keys.back(), "skipContentScan");
  EXPECT_EQ((*d)["createdAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*d)["canUseAppPasswords"], false);
  auto back = DecodeDoc<User>(*d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->VirtualFolders, u.VirtualFolders);
  EXPECT_EQ(back->Password, u.Password);
  // Readers match keys without regard to case when there is no exact match.
  auto loose = DecodeDoc<User>(Doc{{"_ID", "x"}, {"Home", {{"VFSID", "h"}}}});
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->ID, "x");
  EXPECT_EQ(loose->Home.VFSID, "h");
}

}  // namespace
}  // namespace kxshared::model

namespace kxshared::model {
namespace {

// Every field of the account and of its sub-records, written and read back:
// the stored form's keys, their order and their values are fixed.
TEST(UserJson, GoldenFormRoundTrips) {
  User u;
  u.ID = "bob";
  u.UID = "uid1";
  u.EMail = "b@example.com";
  u.Type = "OIDCUser";
  u.AuthTypes = {"Password", "PKI"};
  u.AuthMultiOnSSH = true;
  u.LDAPServerID = "ldap1";
  u.LDAPQuery = "uid=bob";
  u.SSO = {.Enabled = true,
           .ProviderID = "p1",
           .Subject = "sub",
           .UsernameClaimValue = "bob",
           .EmailClaimValue = "b@example.com",
           .LinkValue = "l",
           .RequireLocalMFAAfterSSO = true,
           .LastLoginAt = Time::FromUnix(1700000000, 500000000)};
  u.Password = {.Version = "BCrypt", .Payload = "$2b$05$x", .MustChange = true};
  u.SSHPubKeys = {{"id1", "n", "ssh-ed25519 AAAA", "ed25519", "SHA256:x", "c"}};
  u.Subsystems = {"ssh2_sftp"};
  u.Picture = {"BuiltIn", 3, ""};
  u.PreferredLanguage = "de-CH";
  u.Description = "d";
  u.Home = {"home1", {"dirList"}, true, "Home"};
  u.VirtualFolders = {{"/b", {"fs2", {}, false, ""}}, {"/a", {"fs1", {"fileGet"}, true, "A"}}};
  u.PermissionOverride = {{"/a/x", {{"filePut"}}}};
  u.SpeedLimits = {{"10.0.0.0/8", 1, 2}};
  u.EventHandlers = {{"OnAuthPKI", "sc1", 3, 9, "h", true, false}};
  u.CreatedAt = Time::FromUnix(1600000000);
  u.Status = "Enabled";
  u.AutoEnable = true;
  u.AutoEnableDate = Time::FromUnix(1600000001);
  u.AutoDisable = false;
  u.AllowList = {{"192.0.2.1", "office"}};
  u.TourTaken = true;
  u.AuthenticatorSecret = {"Encrypted", "sealed"};
  u.AuthenticatorType = "TOTP";
  u.AllowedCommandSets = {"hash"};
  u.ReqUsername = "not stored";
  u.ForceMFA = true;
  u.CanChangeOwnPassword = true;
  u.PasswordMaxAgeDays = 90;
  u.PasswordExpiryMode = "lax";
  u.PasskeyCount = 2;
  u.CanUseAppPasswords = true;
  u.SkipContentScan = true;
  const std::string golden =
      R"({"_id":"bob","uid":"uid1","email":"b@example.com","type":"OIDCUser",)"
      R"("authTypes":["Password","PKI"],"authMultiOnSsh":true,"ldapServerId":"ldap1",)"
      R"("ldapQuery":"uid=bob","sso":{"enabled":true,"providerId":"p1","subject":"sub",)"
      R"("usernameClaimValue":"bob","emailClaimValue":"b@example.com","linkValue":"l",)"
      R"("requireLocalMfaAfterSso":true,"lastLoginAt":"2023-11-14T22:13:20.5Z"},)"
      R"("password":{"version":"BCrypt","salt":"","payload":"$2b$05$x","mustChange":true,)"
      R"("iter":0,"binarySalt":null,"storageMode":""},)"
      R"("sshPubKeys":[{"_id":"id1","name":"n","key":"ssh-ed25519 AAAA","type":"ed25519",)"
      R"("fingerprint":"SHA256:x","comment":"c"}],"subSystems":["ssh2_sftp"],)"
      R"("picture":{"kind":"BuiltIn","idIfBuiltIn":3,"base64IfCustom":""},)"
      R"("preferredLanguage":"de-CH","description":"d",)"
      R"("home":{"vfsId":"home1","permissions":["dirList"],"visible":true,"name":"Home"},)"
      R"("virtualFolders":{"/a":{"vfsId":"fs1","permissions":["fileGet"],"visible":true,)"
      R"("name":"A"},"/b":{"vfsId":"fs2","permissions":[],"visible":false,"name":""}},)"
      R"("permissionOverride":{"/a/x":{"permissions":["filePut"]}},)"
      R"("speedLimits":[{"source":"10.0.0.0/8","upKbps":1,"dnKbps":2}],)"
      R"("eventHandlers":[{"event":"OnAuthPKI","script":"sc1","priority":3,)"
      R"("execTimeoutSecs":9,"name":"h","enabled":true,"runAsync":false}],)"
      R"("createdAt":"2020-09-13T12:26:40Z","status":"Enabled","autoEnable":true,)"
      R"("autoEnableDate":"2020-09-13T12:26:41Z","autoDisable":false,)"
      R"("autoDisableDate":"0001-01-01T00:00:00Z",)"
      R"("allowList":[{"ipOrNetwork":"192.0.2.1","notes":"office"}],"tourTaken":true,)"
      R"("authenticatorSecret":{"status":"Encrypted","payload":"sealed"},)"
      R"("authenticatorType":"TOTP","allowedCommandSets":["hash"],"forceMFA":true,)"
      R"("canChangeOwnPassword":true,"passwordMaxAgeDays":90,"passwordExpiryMode":"lax",)"
      R"("passkeyCount":2,"canUseAppPasswords":true,"skipContentScan":true})";
  auto d = EncodeDoc(u);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dump(), golden);
  auto back = DecodeDoc<User>(Doc::parse(golden));
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodeDoc(*back)->dump(), golden);
  EXPECT_TRUE(back->ReqUsername.empty());
  // Absent and null members leave the fields as they were; empty lists and
  // maps are written as such.
  User kept = u;
  Doc sparse = Doc::parse(R"({"email":null,"sso":null,"canUseAppPasswords":null})");
  from_json(sparse, kept);
  EXPECT_EQ(EncodeDoc(kept)->dump(), golden);
  EXPECT_EQ((*EncodeDoc(User{}))["virtualFolders"].dump(), "{}");
  EXPECT_EQ((*EncodeDoc(User{}))["sshPubKeys"].dump(), "[]");
  EXPECT_FALSE(EncodeDoc(User{})->contains("canUseAppPasswords"));
  EXPECT_FALSE(DecodeDoc<User>(Doc::parse(R"({"sshPubKeys":{}})")));
  EXPECT_FALSE(DecodeDoc<User>(Doc::parse(R"([1])")));
}

}  // namespace
}  // namespace kxshared::model
