#include "logweave/entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

#include "logweave/logger.h"
#include "logweave/testing/capture.h"

namespace logweave_test_helpers {

// External linkage so that FromFunc can name them from the stack.
[[gnu::noinline]] void Helper(logweave::LogEntry& e) {
  e.FromFunc(true);
  asm volatile("");
}
[[gnu::noinline]] void Outer(logweave::LogEntry& e) {
  Helper(e);
  asm volatile("");
}

}  // namespace logweave_test_helpers

namespace logweave {
namespace {

using logweave::testing::Capture;

struct IP {
  std::string text;
  std::string String() const { return text; }
};

struct NoJson {};

// Builds one entry on a fresh logger at `sev` and returns the written
// lines with the time checked and cut off.
template <class Fn>
std::vector<std::string> RunLogger(Severity loggerSev, Fn&& build) {
  auto cap = std::make_shared<Capture>();
  auto l = New("svc", {OptDestination(DstRawCustom), OptRawWriter(cap), OptSeverity(loggerSev),
                       OptBufferSize(16)});
  EXPECT_TRUE(l);
  build(**l);
  (*l)->Close();
  std::vector<std::string> out;
  static const std::regex kHead(R"(^\{"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}",)");
  for (const auto& line : cap->Lines()) {
    EXPECT_TRUE(std::regex_search(line, kHead)) << line;
    size_t at = line.find("\"level\"");
    out.push_back(at == std::string::npos ? line : line.substr(at));
  }
  return out;
}

std::string One(const std::function<void(LogEntry&)>& add) {
  auto lines = RunLogger(SeverityInfo, [&](Logger& l) {
    auto e = l.Inf();
    add(e);
    e.Write();
  });
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

constexpr const char* kHead = R"("level":"info","service":"svc")";

TEST(LogEntry, BuilderMethodGoldenBytes) {
  using namespace std::chrono;
  platform::Error err = platform::errors::New("disk \"full\"");
  std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  std::map<std::string, int> empty;
  std::map<std::string, int>* nullMap = nullptr;
  SysTime t = SysTime(seconds(1772352902)) + milliseconds(500);  // 2026-03-01 08:15:02.5
  std::vector<uint8_t> bytes{0x0A, 0xFF};
  struct Case {
    const char* name;
    std::function<void(LogEntry&)> add;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"no fields", [](LogEntry&) {}, ""},
      {"Svc Fn", [](LogEntry& e) { e.Svc("sessions").Fn("Open"); },
       R"(,"subsystem":"sessions","fn":"Open")"},
      {"Error", [&](LogEntry& e) { e.Error(err).Error(platform::Error()); },
       R"(,"error":"disk \"full\"")"},
      {"Str and StrOpt", [](LogEntry& e) { e.Str("a", "").StrOpt("b", "").StrOpt("c", "x"); },
       R"(,"a":"","c":"x")"},
      {"Strf", [](LogEntry& e) { e.Strf("k", "%s=%d", "n", 5).Strf("skip", ""); }, R"(,"k":"n=5")"},
      {"Strs",
       [](LogEntry& e) {
         e.Strs("l", std::vector<std::string>{"x", "y"}).Strs("e", std::vector<std::string>{});
       },
       R"(,"l":["x","y"])"},
      {"Bool", [](LogEntry& e) { e.Bool("t", true).Bool("f", false); }, R"(,"t":true,"f":false)"},
      {"Num",
       [](LogEntry& e) {
         e.Num("i", -7)
             .Num("u", uint8_t(200))
             .Num("f", 2.0)
             .Num("small", 1e-7)
             .Num("big", 1e21)
             .Num("f32", 0.1f)
             .Num("nan", std::nan(""))
             .Num("inf", -HUGE_VAL)
             .Num("text", std::string("x"))
             .Num("flag", true);
       },
       R"(,"i":-7,"u":200,"f":2,"small":1e-7,"big":1e+21,"f32":0.1,"nan":"NaN","inf":"-Inf","text":"NAN","flag":"NAN")"},
      {"Dur",
       [](LogEntry& e) {
         e.Dur("a", milliseconds(1500))
             .Dur("b", nanoseconds(1234567))
             .Dur("c", nanoseconds(500))
             .Dur("d", nanoseconds(-1500000));
       },
       R"(,"a":1500,"b":1.234567,"c":0.000500,"d":-1.500000)"},
      {"DurHuman",
       [](LogEntry& e) {
         e.DurHuman("a", seconds(90))
             .DurHuman("b", microseconds(1500))
             .DurHuman("c", hours(1))
             .DurHuman("z", seconds(0))
             .DurHuman("u", nanoseconds(1500));
       },
       ","
       R"("a":"1m30s","b":"1.5ms","c":"1h0m0s","z":"0s","u":"1.5)"
       "\u00b5"
       R"(s")"},
      {"Time", [&](LogEntry& e) { e.Time("t", t).Time("o", t, minutes(-90)); },
       R"(,"t":"2026-03-01T08:15:02.5Z","o":"2026-03-01T06:45:02.5-01:30")"},
      {"Bytes Hex", [&](LogEntry& e) { e.Bytes("b", bytes).Hex("h", bytes).Hex("none", {}); },
       R"(,"b":"\n\ufffd","h":"0aff")"},
      {"Any",
       [&](LogEntry& e) {
         e.Any("s", "<x>")
             .Any("n", 3)
             .Any("d", seconds(2))
             .Any("v", std::vector<double>{1.5, 2})
             .Any("nil", nullptr)
             .Any("opt", std::optional<int>())
             .Any("err", err)
             .Any("noerr", platform::Error())
             .Any("ip", IP{"10.0.0.1"})
             .Any("j", nlohmann::json{{"k", "<&>"}})
             .Any("other", NoJson{});
       },
       R"(,"s":"\u003cx>","n":3,"d":2000,"v":[1.5,2],"opt":null,"err":"disk \"full\"",)"
       R"("ip":"10.0.0.1","j":{"k":"<&>"},"other":"logweave::(anonymous namespace)::NoJson")"},
      {"Anys", [&](LogEntry& e) { e.Anys(m); }, R"(,"a":1,"b":2)"},
      {"Array",
       [&](LogEntry& e) { e.Array("arr", m).Array("empty", empty).Array("none", nullMap); },
       R"(,"arr":[{"a":1},{"b":2}],"empty":[])"},
      {"Struct",
       [](LogEntry& e) {
         e.Struct("j", nlohmann::json{{"k", "<&>"}})
             .Struct("bad", NoJson{})
             .Struct("nan", nlohmann::json(std::nan("")))
             .Struct("absent", std::optional<int>());
       },
       R"(,"j":{"k":"\u003c\u0026\u003e"},"bad":"NAS","nan":"NAS")"},
      {"TypeOf", [](LogEntry& e) { e.TypeOf("v", 5); }, R"(,"v_typeOf":"int")"},
      {"zero latencies", [](LogEntry& e) { e.Latm({}).Lats({}).Lath({}).Latmh({}).Latsh({}); }, ""},
      {"protocol fields",
       [](LogEntry& e) {
         e.Mtd("")
             .Mtd("GET")
             .CliIP(IP{"192.0.2.1"})
             .SrvIP(static_cast<IP*>(nullptr))
             .CliIPs("")
             .SrvIPs("::1")
             .CliPort(0)
             .SrvPort(22)
             .Status(226)
             .Proto("")
             .Proto("sftp")
             .Sess("")
             .Sess("s-1")
             .User("")
             .User("alice")
             .Tag("")
             .Tag("t");
       },
       R"(,"method":"GET","clientIP":"192.0.2.1","serverIP":"::1","clientPort":0,)"
       R"("serverPort":22,"statusCode":226,"protocol":"sftp","sessionID":"s-1",)"
       R"("username":"alice","tag":"t")"},
      {"Comment", [](LogEntry& e) { e.Comment("").Comment("took %v", std::chrono::seconds(90)); },
       R"(,"comment":"took 1m30s")"},
      {"Fields",
       [](LogEntry& e) {
         e.Fields("a", 1, "", 2, 7, "seven", "s", "text", "odd");
         e.Fields("k\"ey", nullptr, "x", platform::Error(), "bad\"key\n", true);
       },
       R"(,"a":1,"7":"seven","s":"text","bad\"key\n":true)"},
      {"escapes", [](LogEntry& e) { e.Str("s", std::string("it's <a>&\n\t\x01\"\\", 14)); },
       R"(,"s":"it\u0027s \u003ca>&\n\t\u0001\"\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(One(c.add), std::string(kHead) + c.fields + "}\n") << c.name;
  }
}

TEST(LogEntry, LatenciesStackAndFunctionNames) {
  auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  std::string rec = One([&](LogEntry& e) { e.Latmh(start).Latsh(start); });
  EXPECT_TRUE(std::regex_search(
      rec,
      std::regex(
          R"("latencyMilli":15\d\d,"latencyHuman":"1\.5\d*s","latencySec":1\.5\d*,"latencyHuman":"1\.5\d*s")")))
      << rec;

  rec = One([](LogEntry& e) { e.Func(false).Func(true); });
  EXPECT_NE(rec.find(R"("func":"logweave/entry_test.logweave::)"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("func":"entry_test.logweave::)"), std::string::npos) << rec;

  rec = One([](LogEntry& e) { logweave_test_helpers::Outer(e); });
  EXPECT_NE(rec.find(R"("fromFunc":"logweave_test_helpers::Outer")"), std::string::npos) << rec;

  rec = One([](LogEntry& e) { e.Stack(); });
  EXPECT_NE(rec.find(R"("stack":")"), std::string::npos) << rec;
  // The test body itself may be inlined in optimised builds; main is always
  // a named frame of the walk.
  EXPECT_NE(rec.find(R"(\nmain\n\t)"), std::string::npos) << rec;
}

TEST(LogEntry, SeverityFiltering) {
  struct Case {
    Severity logger;
    Severity entry;
    const char* level;  // nullptr: no record
  };
  const Case cases[] = {
      {SeverityInfo, 0, nullptr},
      {SeverityInfo, -1, nullptr},
      {SeverityInfo, SeverityDebug, nullptr},
      {SeverityInfo, SeverityInfo, "info"},
      {SeverityInfo, 7, "info"},
      {SeverityWarning, 7, nullptr},
      {SeverityWarning, SeverityError, "error"},
      {SeverityTrace, SeverityTrace, "trace"},
      {SeverityTrace, SeverityDebug, "debug"},
      {SeverityTrace, SeverityWarning, "warn"},
  };
  for (const auto& c : cases) {
    auto lines = RunLogger(c.logger, [&](Logger& l) { l.Sev(c.entry).Str("k", "v").Write(); });
    if (c.level == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.logger << "/" << c.entry;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.logger << "/" << c.entry;
      EXPECT_EQ(lines[0], std::string(R"("level":")") + c.level +
                              R"(","service":"svc","k":"v"})"
                              "\n");
    }
  }
  // A dropped entry records nothing, whatever is added.
  auto l = NewDiscard();
  LogEntry e = l->Dbg();
  EXPECT_FALSE(e.Enabled());
  e.Str("a", "b").Any("x", 1).Fields("k", "v").Write();
}

}  // namespace
}  // namespace logweave
