#include "logweave/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "logweave/console.h"
#include "logweave/file_writer.h"
#include "logweave/testing/capture.h"
#include "platform/testing/temp_dir.h"

namespace logweave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using logweave::testing::Capture;

using platform::testing::TempDir;

std::shared_ptr<LoggerImpl> Impl(const std::shared_ptr<Logger>& l) {
  return std::dynamic_pointer_cast<LoggerImpl>(l);
}

TEST(Logger, NewDefaultsAndNameSanitising) {
  auto l = New("kx wrk/€1");
  ASSERT_TRUE(l);
  LoggerConfig c = Impl(*l)->Settings();
  EXPECT_EQ(c.severity, SeverityInfo);
  EXPECT_EQ(c.dest, DstStderr);
  EXPECT_EQ(c.bufferSize, 0);
  EXPECT_FALSE(c.colorOutput);
  EXPECT_EQ(c.logName, "kxwrk1");
  EXPECT_EQ(SanitizeSoftwareName("a-b.c_d!"), "a-b.c_d");
  EXPECT_EQ(SanitizeSoftwareName("///"), "log");
}

TEST(Logger, ValidationRefusals) {
  auto w = std::make_shared<Capture>();
  struct Case {
    std::vector<LoggerOption> opts;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{OptSeverity(0)}, "severity level must be set, and cannot be set to SeverityNone"},
      {{OptSeverity(6)}, "severity level must be set to one of the predefined values"},
      {{OptSeverity(-2)}, "severity level must be set to one of the predefined values"},
      {{OptDestination(DstFile)}, "log directory must be set when logging to file"},
      {{OptDestination(DstSyslog)}, "network must be set when logging to syslog"},
      {{OptDestination(DstSyslog), OptSyslogOptions({"udp", "", "", "", 1})},
       "address must be set when logging to syslog"},
      {{OptDestination(DstCustom)},
       "the OptIOWriter setter must be used when logging to custom writer"},
      {{OptDestination(DstSingleFile)},
       "file path must be set when using DstSingleFile; use OptSingleFile"},
      {{OptDestination(9)}, "log destination 9 is not one of the predefined values"},
  };
  for (const auto& c : cases) {
    auto l = New("t", {OptDestination(DstDiscard)});
    ASSERT_TRUE(l);
    auto st = (*l)->Reconfigure(c.opts);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    // The logger is unchanged.
    EXPECT_EQ(Impl(*l)->Settings().dest, DstDiscard);
  }
}

TEST(Logger, OptionNormalisation) {
  auto l = New("t", {OptDestination(DstDiscard), OptBufferSize(-1),
                     OptSyslogOptions({"udp", "x", "", "", 24})});
  ASSERT_TRUE(l);
  auto c = Impl(*l)->Settings();
  EXPECT_EQ(c.bufferSize, 5000);
  EXPECT_EQ(c.facility, 0);
  ASSERT_TRUE((*l)->Reconfigure({OptSyslogOptions({"udp", "x", "", "", -1})}));
  EXPECT_EQ(Impl(*l)->Settings().facility, 0);
  ASSERT_TRUE((*l)->Reconfigure({OptSyslogOptions({"udp", "x", "", "", 23})}));
  EXPECT_EQ(Impl(*l)->Settings().facility, 23);
  // A severity-only change keeps everything else.
  ASSERT_TRUE((*l)->Reconfigure({OptSeverity(SeverityError)}));
  c = Impl(*l)->Settings();
  EXPECT_EQ(c.severity, SeverityError);
  EXPECT_EQ(c.dest, DstDiscard);
  EXPECT_EQ(c.bufferSize, 5000);
  // A chain key with syslog is dropped silently (the writer connects on the
  // first record only); when the chain is required it is refused.
  ASSERT_TRUE((*l)->Reconfigure({OptDestination(DstSyslog), OptChainSignature("secret")}));
  EXPECT_FALSE(Impl(*l)->ChainSignatureActive());
  EXPECT_TRUE(Impl(*l)->Settings().chainSecret.empty());
  LoggerOption required = [](LoggerConfig& c) { c.chainRequired = true; };
  auto st = (*l)->Reconfigure({OptChainSignature("secret"), required});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "chain signature is not supported with DstSyslog");
  (*l)->Close();
}

// A chain key with the W3C form is dropped silently, or refused when the
// chain is required, whatever the destination.
TEST(Logger, ChainKeyWithW3CFormOnAnyDestination) {
  auto cap = std::make_shared<Capture>();
  LoggerOption required = [](LoggerConfig& c) { c.chainRequired = true; };
  for (Destination d : {DstStderr, DstRawCustom, DstCustom}) {
    auto l = New(
        "t", {OptDestination(d), OptRawWriter(cap), OptFormatW3C(true), OptChainSignature("key")});
    ASSERT_TRUE(l) << d << ": " << l.error().Message();
    EXPECT_FALSE(Impl(*l)->ChainSignatureActive()) << d;
    EXPECT_TRUE(Impl(*l)->Settings().chainSecret.empty()) << d;
    auto st = (*l)->Reconfigure({OptChainSignature("key"), required});
    ASSERT_FALSE(st) << d;
    EXPECT_EQ(st.error().Message(), "chain signature is not supported with W3C format") << d;
    (*l)->Close();
  }
}

TEST(Logger, FlushStopsRecordsUntilReconfigure) {
  auto cap = std::make_shared<Capture>();
  auto l = New("t", {OptDestination(DstRawCustom), OptRawWriter(cap)});
  ASSERT_TRUE(l);
  (*l)->Inf().Str("n", "1").Write();
  (*l)->Flush();
  (*l)->Inf().Str("n", "2").Write();
  ASSERT_TRUE((*l)->Reconfigure({}));
  (*l)->Inf().Str("n", "3").Write();
  (*l)->Close();
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("n":"1")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("n":"3")"), std::string::npos);
  EXPECT_EQ(Impl(*l)->LostRecords(), 1u);
}

TEST(Logger, DiscardDestinationBuildsNoRecordsUnlessAMultiWriterSeesThem) {
  auto l = NewDiscard();
  for (Severity sev : {SeverityTrace, SeverityInfo, SeverityError}) {
    EXPECT_FALSE(l->Sev(sev).Enabled()) << sev;
  }
  l->Inf().Str("n", "0").Write();
  l->Close();  // returns at once
  // A raw multi-writer receives every record whatever the destination.
  auto cap = std::make_shared<Capture>();
  auto m = New("t", {OptDestination(DstDiscard), OptRawMultiWriter(cap)});
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->Inf().Enabled());
  (*m)->Inf().Str("n", "1").Write();
  // Leaving the discard destination builds records again, and back.
  auto d = New("t", {OptDestination(DstDiscard)});
  ASSERT_TRUE(d);
  (*d)->Inf().Str("n", "lost").Write();
  ASSERT_TRUE((*d)->Reconfigure({OptDestination(DstRawCustom), OptRawWriter(cap)}));
  (*d)->Inf().Str("n", "2").Write();
  ASSERT_TRUE((*d)->Reconfigure({OptDestination(DstDiscard)}));
  EXPECT_FALSE((*d)->Inf().Enabled());
  (*d)->Close();
  (*m)->Close();
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 2u);
  bool one = false, two = false;
  for (const auto& line : lines) {
    one = one || line.find(R"("n":"1")") != std::string::npos;
    two = two || line.find(R"("n":"2")") != std::string::npos;
  }
  EXPECT_TRUE(one);
  EXPECT_TRUE(two);
}

TEST(Logger, FilesAreStampedLinkedAndModed) {
  TempDir dir;
  FileOptions fo;
  fo.LogDir = (fs::path(dir.path()) / "logs").string();
  fo.MaxFilesToKeep = -1;
  fo.MaxSizeInBytes = -1;
  fo.FileMode = 0100640;  // only the permission bits count
  auto l = New("kx-wrk", {OptDestination(DstFile), OptFileOptions(fo), OptBufferSize(8)});
  ASSERT_TRUE(l) << l.error().Message();
  auto c = Impl(*l)->Settings();
  EXPECT_EQ(c.maxFilesToKeep, 365);
  EXPECT_EQ(c.maxSizeInBytes, 8388608);
  (*l)->Inf().Str("a", "b").Write();
  (*l)->Close();

  fs::path plain = fs::path(dir.path()) / "logs" / "kx-wrk.jsonl";
  ASSERT_TRUE(fs::is_symlink(plain));
  std::string target = fs::read_symlink(plain).string();
  EXPECT_TRUE(
      std::regex_match(target, std::regex(R"(kx-wrk\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.jsonl)")))
      << target;
  struct stat st;
  ASSERT_EQ(::stat((fs::path(dir.path()) / "logs" / target).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((fs::path(dir.path()) / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::ifstream in(plain);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find(R"("service":"kx-wrk","a":"b"})"), std::string::npos) << line;
}

TEST(Logger, SizeRotationStartsANewFileAndRelinks) {
  TempDir dir;
  FileOptions fo;
  fo.LogDir = dir.path();
  fo.MaxSizeInBytes = 10;
  fo.MaxFilesToKeep = -1;  // rotated files are kept (0 would remove them)
  auto l = New("app", {OptDestination(DstFile), OptFileOptions(fo), OptBufferSize(8)});
  ASSERT_TRUE(l);
  (*l)->Inf().Str("n", "1").Write();
  ASSERT_TRUE((*l)->Reconfigure({}));  // drains the first record
  // A rotation within the same second continues the same file; wait for
  // the next second so the second file gets a name of its own.
  std::this_thread::sleep_for(1100ms);
  (*l)->Inf().Str("n", "2").Write();
  (*l)->Close();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (!fs::is_symlink(e.path())) files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(fs::read_symlink(fs::path(dir.path()) / "app.jsonl").string(), files[1]);
}

// A replaced chain is released once it has drained, with the writers it
// held; an entry made before the swap keeps it until written (its record is
// then refused and counted lost).
TEST(Logger, ReplacedChainIsReleasedOnceDrained) {
  auto first = std::make_shared<Capture>();
  std::weak_ptr<Capture> watch = first;
  auto l = New("t", {OptDestination(DstRawCustom), OptRawWriter(first), OptBufferSize(4)});
  ASSERT_TRUE(l);
  (*l)->Inf().Str("n", "1").Write();
  LogEntry late = (*l)->Inf();
  late.Str("n", "late");
  auto second = std::make_shared<Capture>();
  ASSERT_TRUE((*l)->Reconfigure({OptRawWriter(second)}));
  ASSERT_EQ(first->Lines().size(), 1u);
  first.reset();
  EXPECT_FALSE(watch.expired());  // the pending entry holds the old chain
  late.Write();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(Impl(*l)->LostRecords(), 1u);
  // Chains keep being released across further changes.
  for (int i = 0; i < 3; ++i) {
    auto next = std::make_shared<Capture>();
    std::weak_ptr<Capture> w = next;
    ASSERT_TRUE((*l)->Reconfigure({OptRawWriter(next)}));
    (*l)->Inf().Str("i", std::to_string(i)).Write();
    next.reset();
    ASSERT_TRUE((*l)->Reconfigure({OptRawWriter(second)}));
    EXPECT_TRUE(w.expired()) << i;
  }
  (*l)->Close();
}

// The folder mode applies to the folders the logger makes, every missing
// level of the path; folders that exist keep their mode.
TEST(Logger, FolderModeOnlyForFoldersItMakes) {
  TempDir dir;
  std::string existing = dir.Path("shared");
  ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(existing.c_str(), 01770), 0);
  FileOptions fo;
  fo.LogDir = existing + "/a/b";
  fo.DirMode = 0750;
  auto l = New("t", {OptDestination(DstFile), OptFileOptions(fo)});
  ASSERT_TRUE(l) << l.error().Message();
  (*l)->Inf().Write();
  (*l)->Close();
  auto mode = [](const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(existing), 01770u);
  EXPECT_EQ(mode(existing + "/a"), 0750u);
  EXPECT_EQ(mode(existing + "/a/b"), 0750u);
  // Configuring an existing folder changes nothing about it.
  fo.LogDir = existing;
  fo.DirMode = 0777;
  ASSERT_TRUE((*l)->Reconfigure({OptFileOptions(fo)}));
  (*l)->Close();
  EXPECT_EQ(mode(existing), 01770u);
}

// The clean-up after a rotation runs on the file writer's own task, which
// the writer joins when it goes.
TEST(RotatingFileWriter, DestructionJoinsTheCleanUpTask) {
  TempDir dir;
  std::atomic<bool> cleaned{false};
  std::vector<std::string> seen;
  FileWriterOptions fo;
  fo.Path = dir.Path("app.jsonl");
  fo.MaxBackups = 3;
  fo.Cleaner = [&](const std::string& path, int backups, const std::vector<std::string>& files) {
    std::this_thread::sleep_for(100ms);
    seen = files;
    EXPECT_EQ(path, dir.Path("app.jsonl"));
    EXPECT_EQ(backups, 3);
    cleaned = true;
  };
  auto w = std::make_unique<RotatingFileWriter>(fo);
  ASSERT_TRUE(w->Write("{}\n"));
  w.reset();
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(seen.size(), 1u);  // the file just opened
}

TEST(Logger, SingleFileDestination) {
  TempDir dir;
  auto path = (fs::path(dir.path()) / "sub" / "one.jsonl").string();
  auto l = New("t", {OptDestination(DstSingleFile), OptSingleFile(path)});
  ASSERT_TRUE(l) << l.error().Message();
  (*l)->Wrn().Str("k", "v").Write();
  (*l)->Close();
  fs::path link(path);
  ASSERT_TRUE(fs::is_symlink(link));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Writes each record to the capture; counts per writing thread.
TEST(Logger, ReconfigureUnderEightWritersLosesNoQueuedRecord) {
  auto cap = std::make_shared<Capture>();
  auto l = New("t", {OptDestination(DstRawCustom), OptRawWriter(cap), OptBufferSize(64)});
  ASSERT_TRUE(l);
  constexpr int kThreads = 8, kPer = 2000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPer; ++i) (*l)->Inf().Num("t", t).Num("i", i).Write();
    });
  }
  go = true;
  for (int r = 0; r < 30; ++r) {
    ASSERT_TRUE((*l)->Reconfigure({OptBufferSize(r % 3 == 0 ? 0 : 16 * r)}));
    std::this_thread::sleep_for(1ms);
  }
  for (auto& th : threads) th.join();
  (*l)->Close();

  // Records of one chain keep their order; across a swap the old chain
  // may still be draining while the new one writes, so only completeness
  // and uniqueness are checked.
  auto lines = cap->Lines();
  std::set<std::pair<int, int>> seen;
  std::regex re(R"("t":(\d+),"i":(\d+)\})");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, re)) << line;
    EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << "duplicate " << line;
  }
  // Every record a chain accepted reached the destination; the only ones
  // missing are those whose chain had already been retired.
  EXPECT_EQ(lines.size() + Impl(*l)->LostRecords(), size_t(kThreads * kPer));
  EXPECT_LT(Impl(*l)->LostRecords(), size_t(kThreads * kPer) / 10);
}

// A destination whose write blocks until it is interrupted.
class HungWriter : public Writer, public Interrupter {
 public:
  platform::Result<size_t> Write(std::string_view p) override {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return p.size();
  }
  void Interrupt() override {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST(Logger, HungDestinationIsRetiredAndDropsReported) {
  auto hung = std::make_shared<HungWriter>();
  auto cap = std::make_shared<Capture>();
  auto l = New("svc", {OptDestination(DstRawCustom), OptRawWriter(hung), OptBufferSize(10),
                       testing::OptProgressAllowance(300ms)});
  ASSERT_TRUE(l);
  for (int i = 0; i < 5; ++i) (*l)->Inf().Num("i", i).Write();
  hung->WaitEntered();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*l)->Reconfigure({OptRawWriter(cap)}));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5s);
  (*l)->Close();
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 1u) << "lost " << Impl(*l)->LostRecords();
  std::string want =
      R"("level":"warn","service":"svc","subsystem":"logweave","droppedLines":4,)"
      R"("comment":"the previous log destination stopped accepting lines and was abandoned )"
      R"(with lines still queued; those lines were dropped"})"
      "\n";
  EXPECT_EQ(lines[0].substr(lines[0].find("\"level\"")), want);
}

TEST(ConsoleForm, PlainAndColoured) {
  std::string rec = R"({"time":"2026-03-01 08:15:02.417","level":"warn","service":"kx","n":5,)"
                    R"("s":"a \"q\"","arr":[1,{"x":"}"}],"error":"boom","stack":"frame1"})"
                    "\n";
  EXPECT_EQ(ConsoleWriter::Format(rec, false),
            "2026-03-01 08:15:02.417 WRN > service=\"kx\" n=5 s=\"a \\\"q\\\"\" "
            "arr=[1,{\"x\":\"}\"}] error=\"boom\" \nframe1\n");
  EXPECT_EQ(
      ConsoleWriter::Format(R"({"time":"t","level":"info","k":true})", true),
      "\x1b[90mt\x1b[0m \x1b[32mINF\x1b[0m \x1b[36m>\x1b[0m \x1b[36mk=\x1b[90mtrue\x1b[0m \n");
  EXPECT_EQ(ConsoleWriter::Format(R"({"time":"t","level":"x","error":"e"})", true),
            "\x1b[90mt\x1b[0m \x1b[31m???\x1b[0m \x1b[36m>\x1b[0m \x1b[31merror=\"e\"\x1b[0m \n");
}

TEST(ConsoleForm, CustomDestinationGetsConsoleLines) {
  auto cap = std::make_shared<Capture>();
  auto l = New("kx", {OptDestination(DstCustom), OptRawWriter(cap)});
  ASSERT_TRUE(l);
  (*l)->Err().Str("user", "bob").Write();
  (*l)->Close();
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ERR > service="kx" user="bob" \n)")))
      << lines[0];
}

TEST(Logger, RawMultiWriterGetsEveryLine) {
  auto main = std::make_shared<Capture>();
  auto tee = std::make_shared<Capture>();
  auto l = New("kx", {OptDestination(DstCustom), OptRawWriter(main), OptRawMultiWriter(tee)});
  ASSERT_TRUE(l);
  (*l)->Inf().Str("a", "b").Write();
  (*l)->Close();
  ASSERT_EQ(tee->Lines().size(), 1u);
  EXPECT_EQ(tee->Lines()[0].front(), '{');
  ASSERT_EQ(main->Lines().size(), 1u);
  EXPECT_NE(main->Lines()[0].front(), '{');
}

}  // namespace
}  // namespace logweave
