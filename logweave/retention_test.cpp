#include "logweave/retention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "logweave/logger.h"
#include "platform/testing/temp_dir.h"

namespace logweave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::TempDir;

// app.2001-03-01T<hh>-00-00.jsonl
std::string At(int hour) {
  char b[64];
  std::snprintf(b, sizeof b, "app.2001-03-01T%02d-00-00.jsonl", hour);
  return b;
}

std::string ChainLine(const std::string& id, int seq, const std::string& time) {
  return "{\"time\":\"" + time +
         "\",\"level\":\"info\",\"service\":\"app\",\"chain_init\":\"1\",\"chain_v\":\"2\","
         "\"chain_id\":\"" +
         id + "\",\"chain_seq\":\"" + std::to_string(seq) + "\",\"mac\":\"00\"}\n";
}

SysTime Utc(int hour, int minute) {
  SysTime t;
  char b[32];
  std::snprintf(b, sizeof b, "2001-03-01 %02d:%02d:00.000", hour, minute);
  EXPECT_TRUE(ParseRecordTime(b, false, &t));
  return t;
}

std::set<std::string> Names(const TempDir& d) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(d.path())) {
    if (!fs::is_symlink(e.path())) out.insert(e.path().filename().string());
  }
  return out;
}

// The folder of a log "app": the given files (name, content) and the link
// app.jsonl to the current one.
struct Log {
  TempDir dir{"retention"};
  std::string base = dir.Path("app.jsonl");
  Log(const std::vector<std::pair<std::string, std::string>>& files, const std::string& current) {
    for (const auto& [n, c] : files) dir.Write(n, c);
    fs::create_symlink(current, base);
  }
  std::vector<std::string> Clean(const CleanupSettings& s, SysTime now = SysTime()) {
    return CleanLogFiles(base, ListLogFiles(dir.path(), "app", ".jsonl"), s, now);
  }
};

TEST(Retention, CountSizeAndAgeLimits) {
  struct Case {
    const char* name;
    CleanupSettings s;
    std::set<std::string> kept;
  };
  CleanupSettings three{.maxFilesToKeep = 3};
  CleanupSettings none{.maxFilesToKeep = 0};
  CleanupSettings bytes{.maxFilesToKeep = 365, .maxTotalBytes = 35};
  CleanupSettings age{.maxFilesToKeep = 365, .maxAge = 1h};
  const std::vector<Case> cases = {
      {"MaxFiles 3 keeps three besides the newest", three, {At(11), At(12), At(13), At(14)}},
      {"MaxFiles 0 keeps only what is protected", none, {At(14)}},
      {"total size", bytes, {At(12), At(13), At(14)}},
      // now 14:30: files whose successor began more than an hour ago go.
      {"age", age, {At(13), At(14)}},
  };
  for (const auto& c : cases) {
    // Five rotated files of 10 bytes, 09:00 to 13:00, and the current one.
    std::vector<std::pair<std::string, std::string>> files;
    for (int h = 9; h <= 14; ++h) files.emplace_back(At(h), "{\"n\":123}\n");
    Log log(files, At(14));
    EXPECT_TRUE(log.Clean(c.s, Utc(14, 30)).empty()) << c.name;  // no compression asked
    EXPECT_EQ(Names(log.dir), c.kept) << c.name;
  }
}

TEST(Retention, OrderAndProtectedFiles) {
  const std::string rec = "{\"n\":1}\n";
  {
    // An empty rotated file stays and counts: with MaxFiles 2 only two of
    // the three others may stay, and the one without a stamp goes first.
    Log log({{"app.1.jsonl", rec}, {At(8), ""}, {At(9), rec}, {At(10), rec}, {At(11), rec}},
            At(11));
    log.Clean({.maxFilesToKeep = 2});
    EXPECT_EQ(Names(log.dir), (std::set<std::string>{At(8), At(10), At(11)}));
  }
  {
    // Chain A's files (08:00 and 10:00 by name) sort together before the
    // file of 09:00, whatever the names say.
    Log log({{At(8), ChainLine("A", 0, "2001-03-01 08:00:00.000") + rec},
             {At(10), ChainLine("A", 1, "2001-03-01 08:30:00.000") + rec},
             {At(9), ChainLine("B", 0, "2001-03-01 09:00:00.000") + rec},
             {At(12), rec}},
            At(12));
    log.Clean({.maxFilesToKeep = 1});
    EXPECT_EQ(Names(log.dir), (std::set<std::string>{At(9), At(12)}));
  }
  {
    // The file the active signer chains into stays, though not the newest.
    Log log({{At(8), ChainLine("A", 0, "2001-03-01 08:00:00.000") + rec},
             {At(9), ChainLine("A", 1, "2001-03-01 09:00:00.000") + rec},
             {At(10), rec}},
            At(10));
    log.Clean({.maxFilesToKeep = 0, .signer = std::make_pair(std::string("A"), uint64_t{0})});
    EXPECT_EQ(Names(log.dir), (std::set<std::string>{At(8), At(10)}));
  }
}

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gzip(const std::string& data, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool GzipTestPasses(const std::string& path) {
  return std::system(("gzip -t '" + path + "'").c_str()) == 0;
}

TEST(Retention, CompressionToGzipArchives) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "{\"n\":" + std::to_string(i) + "}\n";
  Log log({{At(8), big}, {At(9), "{\"x\":1}\n"}, {At(10), "{\"y\":2}\n"}, {At(11), "cur\n"}},
          At(11));
  ::chmod(log.dir.Path(At(8)).c_str(), 0640);
  // An archive left by an earlier run: one holding the file (other
  // compression level, same trailer) is taken as done; a damaged one is
  // replaced.
  const std::string done = Gzip("{\"x\":1}\n", 1);
  log.dir.Write(At(9) + ".gz", done);
  log.dir.Write(At(10) + ".gz", "\x1f\x8b not really an archive");

  auto todo = log.Clean({.maxFilesToKeep = 365, .gzipOnRotation = true});
  ASSERT_EQ(todo, (std::vector<std::string>{log.dir.Path(At(8)), log.dir.Path(At(9)),
                                            log.dir.Path(At(10))}));
  for (const auto& p : todo) ASSERT_TRUE(archiveRotatedFile(p)) << p;

  EXPECT_EQ(Names(log.dir),
            (std::set<std::string>{At(8) + ".gz", At(9) + ".gz", At(10) + ".gz", At(11)}));
  EXPECT_EQ(ReadAll(log.dir.Path(At(9) + ".gz")), done);
  for (int h : {8, 9, 10}) EXPECT_TRUE(GzipTestPasses(log.dir.Path(At(h) + ".gz"))) << h;
  EXPECT_TRUE(archiveHolds(log.dir.Path(At(8) + ".gz"), static_cast<int64_t>(big.size())));
  EXPECT_FALSE(archiveHolds(log.dir.Path(At(8) + ".gz"), static_cast<int64_t>(big.size()) + 1));
  struct stat st;
  ASSERT_EQ(::stat(log.dir.Path(At(8) + ".gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Archives are read through gzip: a signed one keeps its place in its
  // chain; one without a gzip header is empty, hence kept.
  log.dir.Write(At(7) + ".gz", Gzip(ChainLine("C", 4, "2001-03-01 07:00:00.000"), 9));
  auto e = readRetentionEntry(log.dir.path(), At(7) + ".gz", 1);
  EXPECT_TRUE(e.isSigned);
  EXPECT_EQ(e.chainID, "C");
  EXPECT_EQ(e.seq, 4u);
  EXPECT_EQ(e.start, "2001-03-01 07:00:00.000");
  log.dir.Write(At(6) + ".gz", "plain text, not gzip\n");
  EXPECT_TRUE(readRetentionEntry(log.dir.path(), At(6) + ".gz", 1).empty);
  EXPECT_TRUE(readRetentionEntry(log.dir.path(), At(9) + ".gz", 1).empty == false);
}

TEST(Retention, FieldAndStampReaders) {
  EXPECT_EQ(rawField(R"({"a":"x","chain_id":"abc","b":"y"})", "chain_id"), "abc");
  EXPECT_EQ(rawField(R"({"chain_id":"abc)", "chain_id"), "");
  EXPECT_EQ(rawField(R"({"chain_id":5})", "chain_id"), "");
  EXPECT_EQ(nameTime("app.2001-03-01T08-15-02.jsonl.gz"), "2001-03-01 08:15:02");
  EXPECT_EQ(nameTime("app.2001-03-01T08-15.jsonl"), "");
}

TEST(Retention, SetRetentionOnTheLogger) {
  auto console = New("app", {OptDestination(DstStderr)});
  ASSERT_TRUE(console);
  auto* impl = dynamic_cast<LoggerImpl*>(console->get());
  EXPECT_FALSE(impl->SetRetention({.MaxFiles = 1}));
  EXPECT_EQ(impl->Settings().maxFilesToKeep, 0);

  TempDir dir;
  for (int h = 1; h <= 3; ++h) dir.Write(At(h), "{\"old\":" + std::to_string(h) + "}\n");
  FileOptions fo;
  fo.LogDir = dir.path();
  fo.MaxFilesToKeep = -1;
  auto l = New("app", {OptDestination(DstFile), OptFileOptions(fo), OptChainSignature("k")});
  ASSERT_TRUE(l) << l.error().Message();
  auto* li = dynamic_cast<LoggerImpl*>(l->get());
  (*l)->Inf().Str("a", "b").Write();
  // The two oldest go; the current file stays.
  ASSERT_TRUE(li->SetRetention({.MaxFiles = 1}));
  EXPECT_EQ(li->Settings().maxFilesToKeep, 1);
  auto names = Names(dir);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.count(At(3)), 1u);

  // With compression on, the remaining rotated file becomes its archive.
  fo.MaxFilesToKeep = 3;
  fo.GzipOnRotation = true;
  ASSERT_TRUE((*l)->Reconfigure({OptFileOptions(fo)}));
  ASSERT_TRUE(li->SetRetention({.MaxFiles = 3}));
  li->WaitForArchives();
  names = Names(dir);
  EXPECT_EQ(names.count(At(3)), 0u);
  ASSERT_EQ(names.count(At(3) + ".gz"), 1u);
  EXPECT_TRUE(GzipTestPasses(dir.Path(At(3) + ".gz")));
  (*l)->Close();
}

}  // namespace
}  // namespace logweave
