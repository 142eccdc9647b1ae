#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "quilla/engine/engine.h"
#include "quilla/errors.h"

namespace quilla::engine {
namespace {

namespace fs = std::filesystem;
using platform::Background;

class BackupTest : public ::testing::Test {
 protected:
  std::shared_ptr<TachyonEngine> Open(const std::string& name, std::vector<Option> opts = {}) {
    auto e = TachyonEngine::New(dir_.Path(name), std::move(opts));
    EXPECT_TRUE(e) << e.error().Message();
    return *e;
  }
  static std::string Stream(TachyonEngine& e) {
    StringWriter w;
    auto st = e.Backup(Background(), w);
    EXPECT_TRUE(st) << st.error().Message();
    return w.Take();
  }
  static std::map<std::string, std::string> Content(TachyonEngine& e) {
    std::map<std::string, std::string> out;
    EXPECT_TRUE(e.Iterate(Background(), "", "",
                          [&](std::string_view k, std::string_view v) -> platform::Result<bool> {
                            out.emplace(k, v);
                            return true;
                          }));
    return out;
  }

  platform::testing::TempDir dir_{"quilla-backup"};
};

TEST_F(BackupTest, PlainStreamIsByteExact) {
  auto e = Open("a");
  EXPECT_EQ(Stream(*e), std::string("\x00", 1));
  ASSERT_TRUE(e->Put(Background(), "ab", "xyz"));
  const std::string want("\x00\x02\x00\x00\x00\x61\x62\x03\x00\x00\x00\x78\x79\x7a", 14);
  EXPECT_EQ(Stream(*e), want);
  auto enc = Open("enc", {WithEncryption("p")});
  EXPECT_EQ(Stream(*enc), std::string("\x01", 1));
}

TEST_F(BackupTest, RoundTripReplacesContent) {
  auto ctx = Background();
  auto src = Open("src", {WithEncryption("same")});
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(src->Put(ctx, "k" + std::to_string(i), "v" + std::to_string(i)));
  ASSERT_TRUE(src->Put(ctx, "big", std::string(100000, 'z')));
  auto stream = Stream(*src);

  auto dst = Open("dst", {WithEncryption("same")});
  ASSERT_TRUE(dst->Put(ctx, "stale", "gone"));
  EXPECT_EQ(*dst->Get(ctx, "stale"), "gone");  // cached
  StringReader r(stream);
  ASSERT_TRUE(dst->Restore(ctx, r));
  EXPECT_EQ(Content(*dst), Content(*src));
  EXPECT_TRUE(dst->Get(ctx, "stale").error().Is(ErrDocumentNotFound));
  EXPECT_EQ(*dst->Get(ctx, "k7"), "v7");

  // The single flag byte empties the target.
  StringReader empty(std::string("\x01", 1));
  ASSERT_TRUE(dst->Restore(ctx, empty));
  EXPECT_TRUE(Content(*dst).empty());
}

TEST_F(BackupTest, RefusedStreamsLeaveTheEngineUntouched) {
  auto ctx = Background();
  auto plainSrc = Open("plain-src");
  ASSERT_TRUE(plainSrc->Put(ctx, "ab", "xyz"));
  auto plainStream = Stream(*plainSrc);
  auto encSrc = Open("enc-src", {WithEncryption("one")});
  ASSERT_TRUE(encSrc->Put(ctx, "ab", "xyz"));
  auto encStream = Stream(*encSrc);

  struct Case {
    const char* name;
    bool encryptedTarget;
    std::string stream;
    std::string wantText;  // empty: only "fails"
    const platform::Error* wantIs;
  };
  const Case cases[] = {
      {"encrypted into plain", false, encStream, "backup is encrypted but engine is not", nullptr},
      {"plain into encrypted", true, plainStream, "backup is not encrypted but engine is", nullptr},
      {"unknown flag", false, std::string("\x02", 1), "invalid encryption flag in backup", nullptr},
      {"empty stream", false, "", "", &platform::ErrEOF},
      {"cut inside a record", false, plainStream.substr(0, plainStream.size() - 1), "",
       &platform::ErrUnexpectedEOF},
      {"cut inside a length", false, plainStream + std::string("\x01\x00", 2), "",
       &platform::ErrUnexpectedEOF},
      {"sealed under another passphrase", true, encStream, "", &kitbag::ErrMessageAuthFailed},
  };
  for (const auto& c : cases) {
    auto target = Open(std::string("t-") + c.name, c.encryptedTarget
                                                       ? std::vector<Option>{WithEncryption("two")}
                                                       : std::vector<Option>{});
    ASSERT_TRUE(target->Put(ctx, "keep", "me"));
    StringReader r(c.stream);
    auto st = target->Restore(ctx, r);
    ASSERT_FALSE(st) << c.name;
    if (!c.wantText.empty()) {
      EXPECT_EQ(st.error().Message(), c.wantText) << c.name;
    }
    if (c.wantIs) {
      EXPECT_TRUE(st.error().Is(*c.wantIs)) << c.name << ": " << st.error().Message();
    }
    EXPECT_EQ(*target->Get(ctx, "keep"), "me") << c.name;
    EXPECT_EQ(Content(*target).size(), 1u) << c.name;
  }
}

TEST_F(BackupTest, LaterRecordOfTheSameKeyWins) {
  auto e = Open("dup");
  std::string s("\x00", 1);
  auto rec = [&](std::string k, std::string v) {
    s += static_cast<char>(k.size());
    s += std::string(3, '\0') + k;
    s += static_cast<char>(v.size());
    s += std::string(3, '\0') + v;
  };
  rec("a", "1");
  rec("a", "2");
  StringReader r(s);
  ASSERT_TRUE(e->Restore(Background(), r));
  EXPECT_EQ(*e->Get(Background(), "a"), "2");
}

}  // namespace
}  // namespace quilla::engine
