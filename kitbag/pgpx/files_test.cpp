#include "kitbag/pgpx/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "kitbag/pgpx/testing/keyset.h"

namespace kitbag::pgpx {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using platform::testing::TempDirTest;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Writes "partial" and then fails, like an operation that breaks mid-stream.
Status FailMidStream(Writer& w) {
  std::string big(200 * 1024, 'p');
  if (auto st = WriteString(w, big); !st) return st;
  return platform::Fail(platform::errors::New("broken mid-stream"));
}

class Files : public TempDirTest {};

TEST_F(Files, NewFileAppearsOnlyComplete) {
  std::string target = dir_.Path("out.bin");
  ASSERT_TRUE(internal::writeFileAtomic(target, 0666, false,
                                        [](Writer& w) { return WriteString(w, "complete"); }));
  EXPECT_EQ(ReadWhole(target), "complete");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"out.bin"});

  std::string other = dir_.Path("other.bin");
  auto st = internal::writeFileAtomic(other, 0666, false, FailMidStream);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "broken mid-stream");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"out.bin"});
}

TEST_F(Files, ExistingFileKeepsItsContentWhenTheOperationFails) {
  std::string target = dir_.Write("keep.txt", "old content");
  std::string link = dir_.Path("keep-link.txt");
  ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
  for (const std::string& path : {target, dir_.Write("single.txt", "old content")}) {
    EXPECT_FALSE(internal::writeFileAtomic(path, 0666, false, FailMidStream));
    EXPECT_EQ(ReadWhole(path), "old content");
  }
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"keep-link.txt", "keep.txt", "single.txt"}));
}

TEST_F(Files, FailedCopyIntoAnExistingFileRestoresItsOldContent) {
  // A hard-linked target is rewritten in place. The copy is made to fail
  // part-way by a file size limit that starts once the new content is
  // complete in its temporary file.
  std::string target = dir_.Write("linked.txt", "old content");
  std::string link = dir_.Path("linked-2.txt");
  ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto st = internal::writeFileAtomic(target, 0666, false, [](Writer& w) -> Status {
      if (auto st = WriteString(w, std::string(100 * 1024, 'n')); !st) return st;
      struct rlimit lim {
        50 * 1024, 50 * 1024
      };
      ::setrlimit(RLIMIT_FSIZE, &lim);
      return platform::Ok();
    });
    _exit(!st && st.error().Message().starts_with("cannot write " + target) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string after = ReadWhole(target);
  EXPECT_EQ(after.substr(0, 20), "old content");
  EXPECT_EQ(after.size(), 11u);
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"linked-2.txt", "linked.txt"}));
}

TEST_F(Files, HardLinkedTargetIsRewrittenInPlace) {
  std::string target = dir_.Write("a.txt", "old old old");
  std::string link = dir_.Path("b.txt");
  ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(internal::writeFileAtomic(target, 0666, false,
                                        [](Writer& w) { return WriteString(w, "new"); }));
  EXPECT_EQ(ReadWhole(link), "new");
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(Files, ExistingTargetKeepsItsModeUnlessRestrictive) {
  std::string target = dir_.Write("mode.txt", "x");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(internal::writeFileAtomic(target, 0666, false,
                                        [](Writer& w) { return WriteString(w, "y"); }));
  EXPECT_EQ(ModeOf(target), 0640u);

  Key k = SecretKeyOf(AliceFpr());
  std::string key = dir_.Write("key.privkey", "junk");
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  ASSERT_TRUE(k.SavePrivate(key, ""));
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(MustRead(ReadWhole(key)).Fingerprint(), AliceFpr());
}

// Runs fn in a child process; as root the child first becomes "nobody", so
// folder permissions apply to it. The child's exit status.
int RunUnprivileged(const std::string& dir, const std::function<bool()>& fn) {
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      EXPECT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Files, FolderThatRefusesNewFilesIsWrittenThroughTheSystemTemporaryFolder) {
  std::string sub = dir_.Path("closed");
  fs::create_directory(sub);
  std::string target = dir_.Write("closed/target.txt", "before");
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
  int rc = RunUnprivileged(dir_.path(), [&] {
    auto st = internal::writeFileAtomic(target, 0666, false,
                                        [](Writer& w) { return WriteString(w, "after"); });
    auto fresh = internal::writeFileAtomic(sub + "/new.txt", 0666, false,
                                           [](Writer& w) { return WriteString(w, "x"); });
    return st && !fresh &&
           fresh.error().Message().starts_with("cannot create a temporary file for " + sub);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadWhole(target), "after");
  EXPECT_EQ(Names(sub), std::vector<std::string>{"target.txt"});
  fs::permissions(sub, fs::perms::owner_all);  // so that the folder can be removed
}

TEST_F(Files, EncryptPathRecordsTheInputNameAndTime) {
  Key pub = PublicKeyOf(AliceFpr()), sec = SecretKeyOf(AliceFpr());
  std::string in = dir_.Write("notes.txt", "file content");
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, in.c_str(), times, 0), 0);
  EncryptOptions o;
  o.Recipients = {&pub};
  ASSERT_TRUE(EncryptPath(in, dir_.Path("notes.gpg"), o));
  auto res = DecryptPath(dir_.Path("notes.gpg"), dir_.Path("notes.out"), {&sec}, "", {});
  ASSERT_TRUE(res) << res.Err.Message();
  EXPECT_EQ(ReadWhole(dir_.Path("notes.out")), "file content");
  EXPECT_EQ(res.Info->FileName, "notes.txt");
  EXPECT_EQ(res.Info->ModTime.Unix(), 1600000000);
}

TEST_F(Files, DecryptPathLeavesNoOutputWhenARequiredSignatureIsMissing) {
  Key pub = PublicKeyOf(AliceFpr()), sec = SecretKeyOf(AliceFpr()), bob = PublicKeyOf(BobFpr());
  std::string in = dir_.Write("plain.txt", std::string(300 * 1024, 'z'));
  EncryptOptions o;
  o.Recipients = {&pub};
  ASSERT_TRUE(EncryptPath(in, dir_.Path("unsigned.gpg"), o));
  auto res = DecryptPath(dir_.Path("unsigned.gpg"), dir_.Path("out.txt"), {&sec}, "", {&bob});
  ASSERT_FALSE(res);
  ASSERT_TRUE(res.Info);
  EXPECT_TRUE(res.Info->Encrypted);
  EXPECT_FALSE(fs::exists(dir_.Path("out.txt")));
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"plain.txt", "unsigned.gpg"}));
}

TEST_F(Files, SignVerifyAndInspectPaths) {
  Key sec = SecretKeyOf(BobFpr()), pub = PublicKeyOf(BobFpr());
  std::string in = dir_.Write("doc.txt", "document");
  ASSERT_TRUE(SignPath(in, dir_.Path("doc.sig"), &sec, SignDetached, true, ""));
  auto info = VerifyPath(in, dir_.Path("doc.sig"), {&pub});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->SignerFingerprint, BobFpr());
  auto kind = InspectPath(dir_.Path("doc.sig"));
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->Kind, "signature");

  ASSERT_TRUE(SignPath(in, dir_.Path("doc.pgp"), &sec, SignInline, false, ""));
  std::string out;
  StringWriter w(&out);
  auto res = VerifySigned(w, ReadWhole(dir_.Path("doc.pgp")), {&pub});
  ASSERT_TRUE(res) << res.Err.Message();
  EXPECT_EQ(out, "document");
  // The inline message records the input's name.
  auto listed = G().Cmd({"--list-packets"}, ReadWhole(dir_.Path("doc.pgp")));
  EXPECT_NE(listed.out.find("name=\"doc.txt\""), std::string::npos) << listed.out;
}

TEST_F(Files, KeyPairFiles) {
  ASSERT_TRUE(GenerateKeyFiles(dir_.path(), "Ops (prod)", 2048));
  std::string priv = dir_.Path("Ops (prod).privkey"), pub = dir_.Path("Ops (prod).pubkey");
  EXPECT_EQ(ModeOf(priv), 0600u);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(pub), 0666u & ~mask);
  auto k = ReadKeyFile(priv, "");
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->UserIDs(), std::vector<std::string>{"Ops _prod_"});
  EXPECT_FALSE(k->Locked());
  EXPECT_EQ(k->keyIDs().size(), 1u);
  EXPECT_EQ(k->Bits(), 2048);
  EXPECT_FALSE(k->Expires());
  EXPECT_TRUE(k->CanSign() && k->CanEncrypt());
  auto p = ReadFirstKeyFile(pub, "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key.Fingerprint(), k->Fingerprint());
  EXPECT_FALSE(p->key.HasPrivate());

  ASSERT_TRUE(GenerateKeyFiles(dir_.path(), "  ", 2048));
  auto blank = ReadKeyFile(dir_.Path("  .privkey"), "");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->UserIDs(), std::vector<std::string>{"OpenPGP key"});
}

}  // namespace
}  // namespace kitbag::pgpx
