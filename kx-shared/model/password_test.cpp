#include "kx-shared/model/password.h"

#include <gtest/gtest.h>

#include "kx-shared/model/services.h"
#include "kx-shared/model/test_util.h"
#include "platform/hex.h"

namespace kxshared::model {
namespace {

using testutil::HaveTool;
using testutil::RunTool;
using testutil::TrimNewlines;

// No log sink, no site configuration.
const ModelServices kServices;

PasswordType Pbkdf2Record(std::string_view mode, int64_t iter, const std::string& salt,
                          const std::string& payload) {
  PasswordType p;
  p.Version = "PBKDF2";
  p.StorageMode = std::string(mode);
  p.Iter = iter;
  p.BinarySalt = salt;
  p.Payload = payload;
  return p;
}

// Python's hashlib.pbkdf2_hmac as the reference for every storage mode: the
// mode chooses the hash, the stored count the iterations.
TEST(PasswordCheck, AcceptsPythonPbkdf2ForEveryMode) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  struct Case {
    std::string_view mode;
    const char* hash;
    int64_t iter;
  } cases[] = {{"default", "sha512", 210000},
               {"strong", "sha512", 2000},
               {"fips140sha256", "sha256", 3000},
               {"fips140sha512", "sha512", 1500},
               {"no-such-mode", "sha512", 1000}};
  for (const auto& c : cases) {
    std::string cmd = std::string(
                          "python3 -c \"import hashlib,base64;print(base64.b64encode("
                          "hashlib.pbkdf2_hmac('") +
                      c.hash + "', 'pässwörd'.encode(), b'0123456789abcdef', " +
                      std::to_string(c.iter) + ", 64)).decode())\"";
    auto out = RunTool(cmd);
    ASSERT_TRUE(out) << cmd;
    PasswordType p = Pbkdf2Record(c.mode, c.iter, "0123456789abcdef", TrimNewlines(*out));
    EXPECT_TRUE(p.Check(kServices, "pässwörd")) << c.mode;
    EXPECT_FALSE(p.Check(kServices, "pässwörD")) << c.mode;
  }
}

TEST(PasswordCheck, AcceptsMkpasswdBcrypt) {
  if (!HaveTool("mkpasswd")) GTEST_SKIP() << "mkpasswd (Debian package whois) not installed";
  auto out = RunTool("printf '%s' 'correct horse' | mkpasswd -m bcrypt -R 5 -s");
  ASSERT_TRUE(out);
  PasswordType p;
  p.Version = "BCrypt";
  p.Payload = TrimNewlines(*out);
  ASSERT_EQ(p.Payload.substr(0, 4), "$2b$");
  EXPECT_TRUE(p.Check(kServices, "correct horse"));
  EXPECT_FALSE(p.Check(kServices, "correct horsE"));
  // The same hash under the "$2y$" prefix (PHP and Apache write it; the
  // algorithm is the same) verifies too.
  p.Payload.replace(0, 4, "$2y$");
  EXPECT_TRUE(p.Check(kServices, "correct horse"));
}

TEST(PasswordCheck, AcceptsPhpBcrypt2y) {
  // The password_verify example hash of the PHP manual.
  PasswordType p;
  p.Version = "BCrypt";
  p.Payload = "$2y$07$BCryptRequires22Chrcte/VlQH0piJtjXl.0t1XkA8pw9dMXTpOq";
  EXPECT_TRUE(p.Check(kServices, "rasmuslerdorf"));
  EXPECT_FALSE(p.Check(kServices, "rasmuslerdorF"));
  p.Payload = "$2y$07$garbage";
  EXPECT_FALSE(p.Check(kServices, "rasmuslerdorf"));
}

TEST(PasswordCheck, AcceptsArgon2CommandLineHash) {
  if (!HaveTool("argon2")) GTEST_SKIP() << "argon2 (Debian package argon2) not installed";
  auto out =
      RunTool("printf '%s' 'hunter2' | argon2 'salt-of-sixteen!' -id -t 2 -k 1024 -p 2 -l 32 -r");
  ASSERT_TRUE(out);
  ImportedHashSpec spec{.KDF = "argon2id",
                        .Rounds = 2,
                        .KeyLen = 32,
                        .SaltMode = "standard",
                        .Memory = 1024,
                        .Parallelism = 2};
  PasswordType p;
  ASSERT_TRUE(p.SetImported(spec, "salt-of-sixteen!", *platform::HexDecode(TrimNewlines(*out))));
  EXPECT_TRUE(p.IsValid());
  EXPECT_TRUE(p.Check(kServices, "hunter2"));
  EXPECT_FALSE(p.Check(kServices, "hunter3"));
}

TEST(PasswordCheck, AcceptsSaltedShaHex) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  auto sha1 =
      RunTool("python3 -c \"import hashlib;print(hashlib.sha1(b'NaCl'+b'pw1').hexdigest())\"");
  auto sha512 =
      RunTool("python3 -c \"import hashlib;print(hashlib.sha512(b'NaCl'+b'pw1').hexdigest())\"");
  auto sha256Append =
      RunTool("python3 -c \"import hashlib;print(hashlib.sha256(b'pw1'+b'NaCl').hexdigest())\"");
  ASSERT_TRUE(sha1 && sha512 && sha256Append);

  PasswordType legacy{.Version = "Legacy", .Salt = "NaCl", .Payload = TrimNewlines(*sha1)};
  EXPECT_TRUE(legacy.IsValid());
  EXPECT_TRUE(legacy.Check(kServices, "pw1"));
  EXPECT_FALSE(legacy.Check(kServices, "pw2"));

  PasswordType v4{.Version = "V4Plus", .Salt = "NaCl", .Payload = TrimNewlines(*sha512)};
  EXPECT_TRUE(v4.IsValid());
  EXPECT_TRUE(v4.Check(kServices, "pw1"));

  // Upper-case hex is not the stored form and never verifies.
  PasswordType upper = legacy;
  for (char& c : upper.Payload) c = static_cast<char>(toupper(c));
  EXPECT_FALSE(upper.Check(kServices, "pw1"));

  PasswordType imported;
  ImportedHashSpec digest{.KDF = "digest", .HashFunc = "sha256", .KeyLen = 7, .SaltMode = "append"};
  ASSERT_TRUE(
      imported.SetImported(digest, "NaCl", *platform::HexDecode(TrimNewlines(*sha256Append))));
  EXPECT_EQ(imported.Imported->KeyLen, 32);
  EXPECT_TRUE(imported.Check(kServices, "pw1"));
}

TEST(PasswordCheck, ImportedPbkdf2AppendModeSaltsTwice) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  auto out = RunTool(
      "python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('sha1', b'pw'+b'SALT', b'SALT', 1000, "
      "20).hex())\"");
  ASSERT_TRUE(out);
  ImportedHashSpec spec{
      .KDF = "pbkdf2", .HashFunc = "sha1", .Rounds = 1000, .KeyLen = 20, .SaltMode = "append"};
  PasswordType p;
  ASSERT_TRUE(p.SetImported(spec, "SALT", *platform::HexDecode(TrimNewlines(*out))));
  EXPECT_TRUE(p.Check(kServices, "pw"));
  EXPECT_FALSE(p.Check(kServices, "pw "));
}

// The services' log sink hears the trace lines and the failed bcrypt
// comparison: "Debug" for a wrong password, "Error" for a malformed hash.
TEST(PasswordCheck, LogsThroughTheServices) {
  std::vector<std::string> lines;
  ModelServices svc;
  svc.log = [&](std::string_view level, std::string_view service, const platform::Error&,
                const std::string& text) {
    lines.push_back(std::string(level) + " " + std::string(service) + " " + text);
  };
  PasswordType p{.Version = "BCrypt",
                 .Payload = "$2y$04$BCryptRequires22Chrcte/VlQH0piJtjXl.0t1XkA8pw9dMXTpOq"};
  EXPECT_FALSE(p.Check(svc, "wrong"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Trace Users + password.Check");
  EXPECT_EQ(lines[1], "Trace Users password.Check: type is BCrypt");
  EXPECT_TRUE(lines[2].starts_with("Debug Users password.Check: bcrypt comparison failed"))
      << lines[2];
  EXPECT_TRUE(lines[3].starts_with("Trace Users - password.Check (")) << lines[3];
  lines.clear();
  p.Payload = "$2y$04$short";
  EXPECT_FALSE(p.Check(svc, "wrong"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].starts_with("Error Users ")) << lines[2];
}

// Work factors above the caps never run: a restored record over a cap
// answers false at once and says why in the log, an imported spec over it is
// refused.
TEST(PasswordCheck, WorkFactorsAboveTheCapsNeverRun) {
  std::vector<std::string> errors;
  ModelServices svc;
  svc.log = [&](std::string_view level, std::string_view, const platform::Error&,
                const std::string& text) {
    if (level == "Error") errors.push_back(text);
  };
  PasswordType pbkdf2 =
      Pbkdf2Record("default", kMaxPBKDF2Iterations + 1, "0123456789abcdef", "c2FtZQ==");
  EXPECT_FALSE(pbkdf2.Check(svc, "pw"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "password.Check: PBKDF2 iteration count 10000001 above the accepted maximum of "
            "10000000");
  errors.clear();
  // A well-formed hash of cost 17 (the salt and digest of a cost-4 hash).
  PasswordType bcrypt{.Version = "BCrypt",
                      .Payload = "$2y$17$BCryptRequires22Chrcte/VlQH0piJtjXl.0t1XkA8pw9dMXTpOq"};
  EXPECT_FALSE(bcrypt.Check(svc, "pw"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("bcrypt: cost 17 above the accepted maximum of 16"), std::string::npos)
      << errors[0];
  ImportedHashSpec spec{.KDF = "pbkdf2",
                        .HashFunc = "sha1",
                        .Rounds = kMaxPBKDF2Iterations + 1,
                        .KeyLen = 20,
                        .SaltMode = "append"};
  EXPECT_EQ(spec.derive("pw", "salt").error().Message(),
            "PBKDF2 iteration count above the accepted maximum of 10000000");
  PasswordType imported{
      .Version = "Imported", .Payload = "c2FtZQ==", .BinarySalt = "salt", .Imported = spec};
  EXPECT_FALSE(imported.Check(svc, "pw"));
  EXPECT_FALSE(PasswordType().SetImported(spec, "salt", std::string(20, 'x')));
}

TEST(PasswordSet, RoundTripsAndRecordsMode) {
  PasswordType p;
  p.MustChange = true;
  p.Set("s3cret", "fips140sha256");
  EXPECT_EQ(p.Version, "PBKDF2");
  EXPECT_EQ(p.StorageMode, "fips140sha256");
  EXPECT_EQ(p.Iter, 600000);
  EXPECT_EQ(p.BinarySalt.size(), 16u);
  EXPECT_TRUE(p.MustChange);
  EXPECT_TRUE(p.Check(kServices, "s3cret"));
  EXPECT_FALSE(p.NeedsRehash("fips140sha256"));

  PasswordType q;
  q.Set("x", "bogus");
  EXPECT_EQ(q.StorageMode, "default");
  EXPECT_EQ(q.Iter, 210000);
  EXPECT_NE(q.BinarySalt, p.BinarySalt);
}

TEST(PasswordCheck, NeverVerifiesEmptyOrMarkerRecords) {
  PasswordType plain{.Version = "Plain", .Payload = "abc"};
  EXPECT_TRUE(plain.Check(kServices, "abc"));
  EXPECT_FALSE(plain.Check(kServices, "abcd"));
  for (std::string v : {"Plain", "BCrypt", "Legacy", "V4Plus", "PBKDF2", "Imported", "None"}) {
    PasswordType p{.Version = v};
    EXPECT_FALSE(p.Check(kServices, "")) << v;
  }
  for (std::string v : {"None", "Redacted", "", "plain", "Whatever"}) {
    PasswordType p{.Version = v, .Payload = "abc"};
    EXPECT_FALSE(p.Check(kServices, "abc")) << v;
  }
}

TEST(PasswordNeedsRehash, Table) {
  struct Case {
    std::string version, storedMode;
    int64_t iter;
    std::string mode;
    bool want;
  } cases[] = {
      {"PBKDF2", "default", 210000, "strong", true},
      {"PBKDF2", "strong", 500000, "strong", true},
      {"PBKDF2", "strong", 600000, "strong", false},
      {"PBKDF2", "strong", 900000, "strong", false},
      {"PBKDF2", "fips140sha512", 210000, "default", true},
      {"PBKDF2", "default", 210000, "unknown", false},
      {"BCrypt", "", 0, "default", true},
      {"Legacy", "", 0, "default", true},
      {"V4Plus", "", 0, "default", true},
      {"Plain", "", 0, "default", true},
      {"Imported", "", 0, "default", true},
      {"", "", 0, "default", true},
      {"None", "", 0, "default", false},
      {"Redacted", "", 0, "default", false},
  };
  for (const auto& c : cases) {
    PasswordType p{.Version = c.version, .Iter = c.iter, .StorageMode = c.storedMode};
    EXPECT_EQ(p.NeedsRehash(c.mode), c.want) << c.version << "/" << c.storedMode << "/" << c.iter;
  }
}

TEST(PasswordIsValid, Table) {
  ImportedHashSpec ok{.KDF = "digest", .HashFunc = "sha1", .SaltMode = "prepend"};
  struct Case {
    PasswordType p;
    bool want;
  } cases[] = {
      {{.Version = "Legacy", .Payload = std::string(40, 'a')}, false},
      {{.Version = "Legacy", .Salt = "s", .Payload = std::string(40, 'a')}, true},
      {{.Version = "Legacy", .Salt = "s", .Payload = std::string(41, 'a')}, false},
      {{.Version = "V4Plus", .Salt = "s", .Payload = std::string(128, 'a')}, true},
      {{.Version = ""}, false},
      {{.Version = "Imported", .Payload = "x", .Imported = ok}, false},
      {{.Version = "Imported", .Payload = "x", .BinarySalt = "s", .Imported = ok}, true},
      {{.Version = "BCrypt", .Payload = "anything"}, true},
      {{.Version = "PBKDF2", .Payload = "anything"}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].p.IsValid(), cases[i].want) << i;
  }
}

TEST(ImportedHashSpec, ValidateTable) {
  struct Case {
    ImportedHashSpec s;
    std::string wantErr;  // empty: valid
  } cases[] = {
      {{.KDF = "digest", .HashFunc = "sha1", .Rounds = 1, .SaltMode = "prepend"}, ""},
      {{.KDF = "digest", .HashFunc = "sha1", .Rounds = 2, .SaltMode = "prepend"},
       "a salted digest is a single pass, it has no iteration count"},
      {{.KDF = "digest", .HashFunc = "sha1", .SaltMode = "standard"},
       "a salted digest has to concatenate its salt, in the prepend or the append mode"},
      {{.KDF = "digest", .HashFunc = "md5", .SaltMode = "append"},
       "unsupported imported hash function 'md5'"},
      {{.KDF = "digest", .HashFunc = "sha1", .SaltMode = "middle"},
       "unsupported imported salt mode 'middle'"},
      {{.KDF = "pbkdf2", .HashFunc = "sha256", .Rounds = 0, .KeyLen = 32, .SaltMode = "standard"},
       "PBKDF2 requires a positive iteration count"},
      {{.KDF = "pbkdf2", .HashFunc = "sha256", .Rounds = 10, .KeyLen = 0, .SaltMode = "standard"},
       "PBKDF2 requires a positive derived key length"},
      {{.KDF = "pbkdf2",
        .HashFunc = "sha256",
        .Rounds = kMaxPBKDF2Iterations,
        .KeyLen = 32,
        .SaltMode = "standard"},
       ""},
      {{.KDF = "pbkdf2",
        .HashFunc = "sha256",
        .Rounds = kMaxPBKDF2Iterations + 1,
        .KeyLen = 32,
        .SaltMode = "standard"},
       "PBKDF2 iteration count above the accepted maximum of 10000000"},
      {{.KDF = "argon2id",
        .HashFunc = "sha256",
        .Rounds = 1,
        .KeyLen = 32,
        .SaltMode = "standard",
        .Memory = 64,
        .Parallelism = 1},
       "Argon2id is not keyed by a hash function, but 'sha256' was named"},
      {{.KDF = "argon2id",
        .Rounds = 1,
        .KeyLen = 32,
        .SaltMode = "append",
        .Memory = 64,
        .Parallelism = 1},
       "Argon2id takes the salt as its own parameter, the concatenation modes do not apply"},
      {{.KDF = "argon2id",
        .Rounds = 1,
        .KeyLen = 32,
        .SaltMode = "standard",
        .Memory = 64,
        .Parallelism = 256},
       "Argon2id requires a parallelism between 1 and 255"},
      {{.KDF = "argon2id",
        .Rounds = 0,
        .KeyLen = 32,
        .SaltMode = "standard",
        .Memory = 64,
        .Parallelism = 1},
       "Argon2id requires a time cost between 1 and 4294967295"},
      {{.KDF = "argon2id",
        .Rounds = 1,
        .KeyLen = 32,
        .SaltMode = "standard",
        .Memory = 0,
        .Parallelism = 1},
       "Argon2id requires a memory cost, in kibibytes, between 1 and 4294967295"},
      // The bounds of this system on imported Argon2id work.
      {{.KDF = "argon2id",
        .Rounds = 1,
        .KeyLen = 32,
        .SaltMode = "standard",
        .Memory = 4294967295LL,
        .Parallelism = 1},
       "Argon2id memory cost above the accepted maximum of 1048576 KiB"},
      {{.KDF = "argon2id",
        .Rounds = 1000000,
        .KeyLen = 32,
        .SaltMode = "standard",
        .Memory = 64,
        .Parallelism = 1},
       "Argon2id time cost above the accepted maximum of 64"},
      {{.KDF = "argon2id",
        .Rounds = 1,
        .KeyLen = 1 << 30,
        .SaltMode = "standard",
        .Memory = 64,
        .Parallelism = 1},
       "imported derived key length above the accepted maximum of 1024 bytes"},
      {{.KDF = "scrypt", .SaltMode = "standard"}, "unsupported imported KDF 'scrypt'"},
  };
  for (const auto& c : cases) {
    auto st = c.s.validate();
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.wantErr;
      EXPECT_EQ(st.error().Message(), c.wantErr);
    }
  }
}

TEST(PasswordSetImported, RefusalsLeaveRecordUnchanged) {
  PasswordType p{.Version = "PBKDF2", .Payload = "keep"};
  ImportedHashSpec sha1Digest{
      .KDF = "digest", .HashFunc = "sha1", .KeyLen = 32, .SaltMode = "prepend"};
  auto st = p.SetImported(sha1Digest, "salt", std::string(32, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "imported hash is 32 bytes but the spec describes 20");
  EXPECT_EQ(p.SetImported(sha1Digest, "salt", "").error().Message(),
            "an imported password hash cannot be empty");
  EXPECT_EQ(p.SetImported(sha1Digest, "", "h").error().Message(),
            "an imported password hash must carry its salt");
  EXPECT_EQ(p.Payload, "keep");
  EXPECT_EQ(p.Version, "PBKDF2");

  // A restored record whose spec exceeds the bounds never verifies and never
  // reaches the derivation.
  PasswordType huge{.Version = "Imported",
                    .Payload = "AAAA",
                    .BinarySalt = "saltsalt",
                    .Imported = ImportedHashSpec{.KDF = "argon2id",
                                                 .Rounds = 1,
                                                 .KeyLen = 32,
                                                 .SaltMode = "standard",
                                                 .Memory = 4294967295LL,
                                                 .Parallelism = 1}};
  EXPECT_FALSE(huge.IsValid());
  EXPECT_FALSE(huge.Check(kServices, "anything"));
}

TEST(PasswordComplexity, IsCompliantClasses) {
  PasswordComplexity minOnly{.MinLength = 8};
  EXPECT_TRUE(minOnly.IsCompliant("\u00e9\u00e9\u00e9\u00e9"));  // 4 two-byte letters = 8 bytes
  EXPECT_FALSE(minOnly.IsCompliant("\u00e9\u00e9\u00e9"));

  PasswordComplexity special{.RequireSpecial = true};
  EXPECT_TRUE(special.IsCompliant("_"));
  EXPECT_TRUE(special.IsCompliant("^"));
  EXPECT_TRUE(special.IsCompliant("e\u0301"));  // combining accent
  EXPECT_FALSE(special.IsCompliant("a b"));     // a space counts for nothing
  EXPECT_TRUE(special.IsCompliant("\xff"));     // an invalid byte is U+FFFD, a symbol

  PasswordComplexity number{.RequireNumber = true};
  EXPECT_TRUE(number.IsCompliant("\u00b2"));  // superscript two
  EXPECT_FALSE(number.IsCompliant("abc"));

  PasswordComplexity upper{.RequireUpper = true};
  EXPECT_FALSE(upper.IsCompliant("\u01c5"));  // title case counts for no class here
  EXPECT_TRUE(upper.IsCompliant("\u00c9"));
}

TEST(PasswordComplexity, StringListsClausesInOrder) {
  PasswordComplexity all{.MinLength = 8,
                         .RequireUpper = true,
                         .RequireLower = true,
                         .RequireNumber = true,
                         .RequireSpecial = true};
  EXPECT_EQ(all.String(),
            "password must be at least 8 character long, must contain at least one lowercase "
            "character, must contain at least one uppercase character, must contain at least one "
            "special character, must contain at least one number");
  EXPECT_EQ(PasswordComplexity{.MinLength = 3}.String(),
            "password must be at least 3 character long");
}

TEST(PasswordChangesCredential, Table) {
  PasswordType stored{
      .Version = "PBKDF2", .Salt = "", .Payload = "P", .Iter = 210000, .StorageMode = "default"};
  struct Case {
    PasswordType in;
    bool want;
  } cases[] = {
      {{.Version = ""}, false},
      {{.Version = "Plain"}, false},
      {{.Version = "Plain", .Payload = "new"}, true},
      {{.Version = "Redacted"}, false},
      {{.Version = "PBKDF2", .Payload = "P", .Iter = 1, .StorageMode = "strong"}, false},
      {{.Version = "PBKDF2", .Payload = "Q"}, true},
      {{.Version = "BCrypt", .Payload = "P"}, true},
      {{.Version = "PBKDF2", .Salt = "s", .Payload = "P"}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].in.ChangesCredential(stored), cases[i].want) << i;
  }
}

TEST(PasswordRedact, KeepsOrClearsTheRightFields) {
  PasswordType p;
  p.Set("pw", "default");
  p.MustChange = true;
  p.ChangedAt = Time::FromUnix(1700000000);
  PasswordType r = p;
  r.Redact();
  EXPECT_EQ(r.Version, "Redacted");
  EXPECT_TRUE(r.Payload.empty() && r.Salt.empty() && r.BinarySalt.empty());
  EXPECT_TRUE(r.MustChange);
  EXPECT_EQ(r.ChangedAt, p.ChangedAt);
  EXPECT_EQ(r.Iter, p.Iter);
  PasswordType n = p;
  n.SetToNone();
  EXPECT_EQ(n.Version, "None");
  EXPECT_FALSE(n.MustChange);
  EXPECT_TRUE(n.ChangedAt.IsZero());
  EXPECT_EQ(n.BinarySalt, p.BinarySalt);
}

TEST(PasswordJSON, RoundTripsAndOmitsUnset) {
  PasswordType p{.Version = "Imported",
                 .Payload = "cGF5",
                 .BinarySalt = std::string("\x01\x02", 2),
                 .Imported = ImportedHashSpec{
                     .KDF = "digest", .HashFunc = "sha1", .KeyLen = 20, .SaltMode = "prepend"}};
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(),
            R"({"version":"Imported","salt":"","payload":"cGF5","mustChange":false,"iter":0,)"
            R"("binarySalt":"AQI=","storageMode":"","imported":{"kdf":"digest","hashFunc":"sha1",)"
            R"("rounds":0,"keyLen":20,"saltMode":"prepend"}})");
  PasswordType back = j.get<PasswordType>();
  EXPECT_EQ(back, p);
  nlohmann::ordered_json none = PasswordType{.Version = "None"};
  EXPECT_TRUE(none["binarySalt"].is_null());
  EXPECT_FALSE(none.contains("changedAt"));
  // The Argon2id members and a set time are written when set.
  PasswordType a{.Version = "Imported",
                 .ChangedAt = Time::FromUnix(1700000000),
                 .Iter = 7,
                 .StorageMode = "strong",
                 .Imported = ImportedHashSpec{.KDF = "argon2id",
                                              .Rounds = 2,
                                              .KeyLen = 32,
                                              .SaltMode = "standard",
                                              .Memory = 64,
                                              .Parallelism = 1}};
  nlohmann::ordered_json ja = a;
  EXPECT_EQ(ja.dump(),
            R"({"version":"Imported","salt":"","payload":"","mustChange":false,)"
            R"("changedAt":"2023-11-14T22:13:20Z","iter":7,"binarySalt":null,)"
            R"("storageMode":"strong","imported":{"kdf":"argon2id","hashFunc":"","rounds":2,)"
            R"("keyLen":32,"saltMode":"standard","memory":64,"parallelism":1}})");
  EXPECT_EQ(ja.get<PasswordType>(), a);
  nlohmann::ordered_json c = PasswordComplexity{.MinLength = 8, .RequireNumber = true};
  EXPECT_EQ(c.dump(), R"({"minLength":8,"requireUpper":false,"requireLower":false,)"
                      R"("requireNumber":true,"requireSpecial":false})");
  EXPECT_EQ(c.get<PasswordComplexity>(),
            (PasswordComplexity{.MinLength = 8, .RequireNumber = true}));
  EXPECT_ANY_THROW(nlohmann::ordered_json::parse(R"({"binarySalt":"%%"})").get<PasswordType>());
}

}  // namespace
}  // namespace kxshared::model
