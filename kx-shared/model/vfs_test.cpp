#include "kx-shared/model/vfs.h"

#include <gtest/gtest.h>

#include "kitbag/keyring.h"
#include "kx-shared/model/record_json.h"
#include "kx-shared/model/services.h"
#include "kx-shared/model/validation_rules.h"

namespace kxshared::model {
namespace {

class VFSRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    kitbag::SetSecretKey("vfs-test-key");
    kv_ = std::make_shared<MemoryKVStore>();
    svc_->kv = kv_;
  }
  void TearDown() override { kitbag::internal::ResetSecretRingForTest(); }
  const ModelServices& svc() const { return *svc_; }
  static VirtualFileSystem Disk(std::string id = "d1") {
    VirtualFileSystem v;
    v.ID = std::move(id);
    v.Name = "disk";
    v.Type = "Disk";
    v.Target = "/srv/data";
    return v;
  }
  static VirtualFileSystem Sftp(std::string target) {
    VirtualFileSystem v = Disk("s1");
    v.Type = "SFTP";
    v.Target = std::move(target);
    return v;
  }
  static nlohmann::json PayloadOf(const VirtualFileSystem& v) {
    auto clear = v.PayloadJSON();
    EXPECT_TRUE(clear);
    return clear && !clear->empty() ? nlohmann::json::parse(*clear) : nlohmann::json::object();
  }
  std::shared_ptr<ModelServices> svc_ = std::make_shared<ModelServices>();
  std::shared_ptr<MemoryKVStore> kv_;
};

TEST_F(VFSRecord, QuotaTexts) {
  struct Case {
    std::string soft, hard;
    std::string wantSoftSI, wantHardSI;
    uint64_t wantSoft, wantHard;
  } cases[] = {
      {"10 GB", "5 GB", "5 GB", "10 GB", 5000000000ULL, 10000000000ULL},
      {"1 GiB", "", "", "1 GiB", 0, 1073741824ULL},
      {"0", "abc", "", "", 0, 0},
      {"1 zb", "2 kb", "", "2 kb", 0, 2000},
  };
  for (const auto& c : cases) {
    VirtualFileSystem v = Disk();
    v.Quota.SoftSI = c.soft;
    v.Quota.HardSI = c.hard;
    v.Quota.Soft = 77;  // numbers sent without texts do not survive
    ASSERT_TRUE(v.Save(svc(), "site"));
    EXPECT_EQ(v.Quota, (VFSQuota{c.wantSoft, c.wantHard, c.wantSoftSI, c.wantHardSI})) << c.soft;
    VirtualFileSystem again = v;
    ASSERT_TRUE(again.Save(svc(), "site"));
    EXPECT_EQ(again.Quota, v.Quota);
  }
}

TEST_F(VFSRecord, ConvertQuotasFillsTextsFromOldNumbers) {
  VirtualFileSystem v = Disk();
  ASSERT_TRUE(v.Save(svc(), "site"));
  v.Quota.Soft = 1500;
  v.Quota.Hard = 5000000000ULL;
  auto changed = v.ConvertQuotas(svc(), "site");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(v.Quota.SoftSI, "1.500000 k");
  EXPECT_EQ(v.Quota.HardSI, "5.000000 G");
  EXPECT_EQ(v.Quota.Soft, 1500u);
  EXPECT_FALSE(*v.ConvertQuotas(svc(), "site"));
}

TEST_F(VFSRecord, SftpPasswordMovesIntoPayload) {
  struct Case {
    std::string target, payload;
    std::string wantTarget, wantPassword;
  } cases[] = {
      {"sftp://bob:p%40ss@host:22/home", "", "sftp://bob@host:22/home", "p@ss"},
      {"sftp://bob:new@host/x", R"({"password":"kept"})", "sftp://bob@host/x", "kept"},
      {"sftp://bob:new@host/x", R"({"password":""})", "sftp://bob@host/x", "new"},
      {"sftp://:pw@host/x", "", "sftp://host/x", "pw"},
      {"sftp://bob@host/x", "", "sftp://bob@host/x", ""},
  };
  for (const auto& c : cases) {
    VirtualFileSystem v = Sftp(c.target);
    if (!c.payload.empty()) {
      ASSERT_TRUE(v.TargetPayload.Set(c.payload));
    }
    ASSERT_TRUE(v.Save(svc(), "site")) << c.target;
    EXPECT_EQ(v.Target, c.wantTarget);
    if (!c.wantPassword.empty()) {
      EXPECT_EQ(v.TargetPayload.Status, "Encrypted");
    }
    EXPECT_EQ(PayloadOf(v).value("password", ""), c.wantPassword) << c.target;
  }
  // Only SFTP targets, and only the exact type name, are rewritten.
  VirtualFileSystem s3 = Disk();
  s3.Type = "S3";
  s3.Target = "s3://key:secret@bucket/p";
  ASSERT_TRUE(s3.Save(svc(), "site"));
  EXPECT_EQ(s3.Target, "s3://key:secret@bucket/p");
  VirtualFileSystem lower = Sftp("sftp://bob:pw@host/x");
  lower.Type = "sftp";
  auto st = lower.Check("site");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<ValidationErrorEx>()->Errors.at("type"), "Type is not valid");
  EXPECT_EQ(lower.Target, "sftp://bob:pw@host/x");
}

TEST_F(VFSRecord, SftpKeyQueryValuesMoveIntoPayload) {
  VirtualFileSystem v =
      Sftp("sftp://bob@host/x?hostKeyFingerprint=SHA256:abc&privateKey=KEYTEXT&privateKeyPass=pp");
  ASSERT_TRUE(v.Save(svc(), "site"));
  EXPECT_EQ(v.Target, "sftp://bob@host/x?hostKeyFingerprint=SHA256:abc");
  auto p = PayloadOf(v);
  EXPECT_EQ(p.value("private_key", ""), "KEYTEXT");
  EXPECT_EQ(p.value("private_key_pass", ""), "pp");
  VirtualFileSystem shown = v;
  shown.Target = "sftp://bob:pw@host/x?privateKey=K&maxRetries=3";
  EXPECT_EQ(shown.GetSafeTargetString(), "sftp://host/x?maxRetries=3");
  shown.Target = "sftp://bad host\x01/";
  EXPECT_EQ(shown.GetSafeTargetString(), "wrong target URL");
}

TEST_F(VFSRecord, PayloadReadForms) {
  auto v = DecodeDoc<VirtualFileSystem>(Doc::parse(R"({"targetPayload":"{\"region\":\"eu\"}"})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->TargetPayload.Status, "Plain");
  v->ID = "x";
  v->Name = "n";
  v->Type = "S3";
  v->Target = "s3://bucket";
  ASSERT_TRUE(v->Save(svc(), "site"));
  EXPECT_EQ(v->TargetPayload.Status, "Encrypted");
  EXPECT_EQ(PayloadOf(*v).value("region", ""), "eu");
  for (const char* blank : {R"({"targetPayload":""})", R"({"targetPayload":null})"}) {
    auto b = DecodeDoc<VirtualFileSystem>(Doc::parse(blank));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->TargetPayload.Status, "Blank") << blank;
  }
  // A string that is not empty is the settings text, blanks and "null"
  // included.
  for (const char* text : {" null ", "null", "   "}) {
    auto p = DecodeDoc<VirtualFileSystem>(Doc{{"targetPayload", text}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->TargetPayload.Status, "Plain") << text;
    EXPECT_EQ(p->TargetPayload.Payload, text);
  }
}

// A patch whose payload has an empty status (and payload) leaves the stored
// settings as they are.
TEST_F(VFSRecord, PatchWithEmptyPayloadStatusKeepsTheSettings) {
  VirtualFileSystem stored = Disk();
  ASSERT_TRUE(stored.TargetPayload.Set(R"({"region":"eu"})"));
  ASSERT_TRUE(stored.Save(svc(), "site"));
  for (const Doc& patch : {Doc{{"targetPayload", {{"status", ""}, {"payload", ""}}}},
                           Doc{{"targetPayload", {{"status", ""}}}, {"name", "renamed"}}}) {
    VirtualFileSystem upd = stored;
    ASSERT_TRUE(upd.Patch(&patch)) << patch.dump();
    EXPECT_EQ(upd.TargetPayload, stored.TargetPayload) << patch.dump();
  }
}

TEST_F(VFSRecord, RedactedCopyRoundTripKeepsSecrets) {
  VirtualFileSystem v = Sftp("sftp://bob:pw@host/x");
  ASSERT_TRUE(v.TargetPayload.Set(R"({"private_key":"PK","max_retries":3,"sas_token":5})"));
  v.Encrypt = true;
  ASSERT_TRUE(v.PassPhrase.Set("phrase"));
  ASSERT_TRUE(v.SaveIfNotExist(svc(), "site"));

  auto listed = LoadAndRedactAllVFSs(svc(), "site", 0, 0, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  VirtualFileSystem shown = (*listed)[0];
  EXPECT_EQ(shown.PassPhrase.Status, "Redacted");
  EXPECT_TRUE(shown.PassPhrase.Payload.empty());
  auto shownPayload = nlohmann::json::parse(shown.TargetPayload.Payload);
  EXPECT_EQ(shownPayload,
            nlohmann::json::parse(R"({"private_key":"","password":"","max_retries":3})"));
  auto direct = shown.Save(svc(), "site");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(),
            "cannot save a virtual file system whose secrets were redacted for a client");

  // The REST update sequence with the listed form sent back unchanged.
  Doc patch = shown;
  VirtualFileSystem stored;
  ASSERT_TRUE(VFSLoad(svc(), stored, "site", "s1"));
  VirtualFileSystem upd;
  upd.TargetPayload = stored.TargetPayload;
  ASSERT_TRUE(upd.Patch(&patch));
  upd.ID = "s1";
  ASSERT_TRUE(upd.EnforceEncryptionImmutability(stored, patch));
  ASSERT_TRUE(upd.MergePayloadKeepCurrent(stored));
  ASSERT_TRUE(upd.Save(svc(), "site"));
  VirtualFileSystem after;
  ASSERT_TRUE(VFSLoad(svc(), after, "site", "s1"));
  auto p = PayloadOf(after);
  EXPECT_EQ(p.value("private_key", ""), "PK");
  EXPECT_EQ(p.value("password", ""), "pw");
  EXPECT_EQ(*after.PassPhrase.Get(), "phrase");
}

TEST_F(VFSRecord, EncryptionIsImmutable) {
  VirtualFileSystem stored = Disk();
  stored.Encrypt = true;
  ASSERT_TRUE(stored.PassPhrase.Set("one"));
  ASSERT_TRUE(stored.Save(svc(), "site"));
  VirtualFileSystem a = stored;
  EXPECT_TRUE(a.EnforceEncryptionImmutability(stored, Doc{{"encrypt", true}}));
  VirtualFileSystem b = stored;
  auto st = b.EnforceEncryptionImmutability(
      stored, Doc{{"encrypt", true}, {"passPhrase", {{"status", "Plain"}, {"payload", "two"}}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<UIError>()->MessageRef().Code, "model.vfs.encryptionImmutable");
  EXPECT_FALSE(b.EnforceEncryptionImmutability(stored, Doc{{"encrypt", false}}));
}

TEST_F(VFSRecord, PassphraseRulesReportBothKeys) {
  VirtualFileSystem v = Disk();
  v.Encrypt = true;
  auto st = v.Check("site");
  ASSERT_FALSE(st);
  const auto* ve = st.error().As<ValidationErrorEx>();
  ASSERT_NE(ve, nullptr);
  EXPECT_EQ(ve->Errors.at("passPhrase.payload"), "is empty can't be empty");
  EXPECT_EQ(ve->Errors.at("passPhrase.status"), "is not Encrypted must be equal to \"Encrypted\"");

  VirtualFileSystem empty;
  auto all = empty.Check("site");
  ASSERT_FALSE(all);
  const auto* e = all.error().As<ValidationErrorEx>();
  EXPECT_EQ(e->Errors.count("id"), 0u);  // a new id is given at sanitize
  EXPECT_EQ(e->Errors.at("name"), "Name can't be empty");
  EXPECT_EQ(e->Errors.at("target"), "Target can't be empty");
  EXPECT_EQ(e->Errors.at("type"), "Type is not valid");
  EXPECT_EQ(empty.SymlinkPolicy, "anywhere");
  VirtualFileSystem badPolicy = Disk();
  badPolicy.SymlinkPolicy = "everywhere";
  EXPECT_EQ(badPolicy.Check("site").error().As<ValidationErrorEx>()->Errors.at("symlinkPolicy"),
            "Symlink policy is not valid");
}

TEST_F(VFSRecord, RedactedPassphraseAndPayloadAreRefused) {
  VirtualFileSystem v = Disk();
  v.Encrypt = true;
  v.PassPhrase = {"Redacted", ""};
  EXPECT_EQ(v.Save(svc(), "site").error().Message(), "cannot save a redacted passphrase");
  VirtualFileSystem p = Disk();
  p.TargetPayload.Status = "Redacted";
  EXPECT_EQ(p.Save(svc(), "site").error().Message(), "cannot save a redacted target payload");
  EXPECT_EQ(kv_->Count("KX_site", "VFS"), 0u);
}

TEST_F(VFSRecord, DeleteRefusedWhileAnAccountUsesIt) {
  VirtualFileSystem home = Disk("home"), folder = Disk("folder"), unused = Disk("unused");
  ASSERT_TRUE(home.Save(svc(), "site") && folder.Save(svc(), "site") && unused.Save(svc(), "site"));
  ASSERT_TRUE(KVUpsert(svc(), "KX_site", "Users", "bob",
                       Doc{{"_id", "bob"},
                           {"home", {{"vfsId", "home"}}},
                           {"virtualFolders", {{"/pub", {{"vfsId", "folder"}}}}}}));
  for (auto* v : {&home, &folder}) {
    auto st = v->Delete(svc(), "site");
    ASSERT_FALSE(st) << v->ID;
    EXPECT_EQ(st.error().As<UIError>()->MessageRef().Code, "model.vfs.delete.inUseByUsers");
  }
  EXPECT_TRUE(unused.Delete(svc(), "site"));
  EXPECT_EQ(kv_->Keys("KX_site", "VFS"), (std::vector<std::string>{"folder", "home"}));
}

TEST_F(VFSRecord, BackupAndRestore) {
  VirtualFileSystem a = Disk("a"), b = Disk("b");
  ASSERT_TRUE(a.Save(svc(), "s1") && b.Save(svc(), "s1"));
  VFSExchange ex(svc_);
  EXPECT_FALSE(ex.backup("")->has_value());
  auto data = ex.backup("s1");
  ASSERT_TRUE(data && data->has_value());
  ImportLog log;
  ASSERT_TRUE(ex.restore("s2", **data, "", log));
  EXPECT_EQ(kv_->Keys("KX_s2", "VFS"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ex.restore("", **data, "", log));
  EXPECT_EQ(log.messages.back().msg, "cannot restore VFS for unknown vsite");
  EXPECT_FALSE(ex.restore("s3", "{}", "", log));
  EXPECT_EQ(log.messages.back().msg, "cannot unmashal VFS");
  auto partial = ex.restore("s3",
                            R"([{"_id":"ok","name":"n","type":"Disk","target":"/x"},)"
                            R"({"_id":"bad","type":"Disk","target":"/x"}])",
                            "", log);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Message(), "1 of 2 records could not be restored");
  EXPECT_EQ(log.messages.back().msg, "cannot save vfs bad");
}

}  // namespace
}  // namespace kxshared::model

namespace kxshared::model {
namespace {

TEST(VFSJson, GoldenFormRoundTrips) {
  VirtualFileSystem v;
  v.ID = "v1";
  v.Name = "n";
  v.Type = "S3";
  v.Target = "s3://bucket";
  v.TargetPayload.Status = "Encrypted";
  v.TargetPayload.Payload = "sealed";
  v.Encrypt = true;
  v.PassPhrase = {"Encrypted", "phrase"};
  v.Quota = {1000, 0, "1 kb", ""};
  v.UsedQuota = 12;
  v.SymlinkPolicy = "nowhere";
  v.secretsRedacted = true;
  const std::string golden =
      R"({"_id":"v1","name":"n","type":"S3","target":"s3://bucket",)"
      R"("targetPayload":{"status":"Encrypted","payload":"sealed"},"encrypt":true,)"
      R"("passPhrase":{"status":"Encrypted","payload":"phrase"},)"
      R"("quota":{"soft":1000,"softSI":"1 kb","hardSI":""},"usedQuota":12,)"
      R"("symlinkPolicy":"nowhere"})";
  auto d = EncodeDoc(v);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dump(), golden);
  auto back = DecodeDoc<VirtualFileSystem>(Doc::parse(golden));
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodeDoc(*back)->dump(), golden);
  EXPECT_FALSE(back->secretsRedacted);
  // Keys match without regard to case when there is no exact match.
  auto loose = DecodeDoc<VirtualFileSystem>(Doc::parse(R"({"NAME":"x","Quota":{"HARD":7}})"));
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->Name, "x");
  EXPECT_EQ(loose->Quota.Hard, 7u);
  EXPECT_FALSE(DecodeDoc<VirtualFileSystem>(Doc::parse("5")));
}

}  // namespace
}  // namespace kxshared::model
