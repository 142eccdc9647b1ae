#include "logweave/w3c.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logweave/logger.h"
#include "logweave/testing/capture.h"
#include "platform/testing/temp_dir.h"

namespace logweave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-01-05 10:20:30 UTC.
SysTime Clock() { return SysTime(std::chrono::seconds(1767608430)); }

std::string Line(std::string_view rec) {
  W3CRecord r;
  EXPECT_TRUE(ParseW3CRecord(rec, &r)) << rec;
  std::string out;
  AppendW3CLine(out, r, Clock());
  return out;
}

TEST(W3C, ExampleDataLineByteForByte) {
  // The protocol log's keys, in its order.
  const char* rec =
      R"({"time":"2026-01-05 10:20:30.123","level":"info","service":"kx-wrk","sessionId":"s-77",)"
      R"("clientIp":"203.0.113.7","serverIp":"198.51.100.2","serverPort":22,)"
      R"("protocol":"ssh2_sftp","username":"alice","method":"upload","relPath":"/in/q3 report.pdf",)"
      R"("status":226,"cliToSrvBytes":4096,"srvToCliBytes":0,"latencyMillisec":35,)"
      R"("nodeId":"node-1"})"
      "\n";
  EXPECT_EQ(Line(rec),
            "2026-01-05 10:20:30 203.0.113.7 alice 198.51.100.2 22 upload /in/q3+report.pdf - 226 "
            "0 4096 35 - node-1 s-77 ssh2_sftp kx-wrk - -\r\n");
}

TEST(W3C, FieldChoiceAndComments) {
  const std::string dashes15 = " - - - - - - - - - - - - - - -";
  struct Case {
    const char* name;
    std::string rec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no protocol members", R"({"time":"x","level":"info","service":"svc"})",
       "2026-01-05 10:20:30" + dashes15 + " svc - -\r\n"},
      {"no service either", R"({"time":"x"})", "2026-01-05 10:20:30" + dashes15 + " - - -\r\n"},
      {"status only when statusCode is empty; sessionID when sessionId is empty",
       R"({"time":"x","statusCode":"","status":404,"sessionId":"","sessionID":"S"})",
       "2026-01-05 10:20:30 - - - - - - - 404 - - - - - S - - - -\r\n"},
      {"statusCode wins; path wins over relPath; queryString over relTargetPath",
       R"({"time":"x","statusCode":200,"status":404,"path":"/p","relPath":"/r","queryString":"a=1","relTargetPath":"/t"})",
       "2026-01-05 10:20:30 - - - - - /p a%3D1 200 - - - - - - - - - -\r\n"},
      {"the last of a repeated member", R"({"time":"x","username":"a","username":"b"})",
       "2026-01-05 10:20:30 - b - - - - - - - - - - - - - - - -\r\n"},
      {"comment that already holds the error",
       R"({"time":"x","comment":"upload failed: disk full","error":"disk full","fn":"f"})",
       "2026-01-05 10:20:30" + dashes15 + " - - \"upload failed: disk full\"\r\n"},
      {"fn, tag and error", R"({"time":"x","fn":"Put","tag":"quota","error":"over"})",
       "2026-01-05 10:20:30" + dashes15 + " - - \"Put/quota: over\"\r\n"},
      {"error alone", R"({"time":"x","error":"boom"})",
       "2026-01-05 10:20:30" + dashes15 + " - - \"boom\"\r\n"},
      {"user agent with a quote and a line feed; human latency",
       "{\"time\":\"x\",\"userAgent\":\"a \\\"b\\\"\\nc\",\"latencyHuman\":\"1m30s\"}",
       "2026-01-05 10:20:30 - - - - - - - - - - - \"a \"\"b\"\"\\nc\" - - - - \"1m30s\" -\r\n"},
      {"message: comment line with members",
       "{\"time\":\"x\",\"level\":\"warn\",\"service\":\"svc\",\"n\":5,\"msg\":\"a\\nb\","
       "\"ok\":true,\"caller\":\"c.go:1\"}",
       "# 2026-01-05 10:20:30 warn {service:\"svc\" n:5 ok:true} > a\\nb\r\n"},
      {"message without members or level", R"({"time":"x","message":"hello"})",
       "# 2026-01-05 10:20:30 ???? > hello\r\n"},
      {"comment line escapes keys and values, quotes stay single",
       "{\"time\":\"x\",\"level\":\"info\",\"k\\tx\":\"say \\\"hi\\\"\\r\",\"_msg\":\"m\"}",
       "# 2026-01-05 10:20:30 info {k\\tx:\"say \"hi\"\\r\"} > m\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.rec), c.want) << c.name;
}

TEST(W3C, Encoders) {
  struct Case {
    std::string in, plain, quoted;
  };
  const std::vector<Case> cases = {
      {"", "-", "-"},
      {"a b/c", "a+b/c", "\"a b/c\""},
      {"\xc3\xbc", "%C3%BC", "\"\xc3\xbc\""},
      {"%2F", "%252F", "\"%2F\""},
      {"A-z_0.9~", "A-z_0.9~", "\"A-z_0.9~\""},
      {"say \"x\"", "say+%22x%22", "\"say \"\"x\"\"\""},
      {"a\nb\tc\rd", "a%0Ab%09c%0Dd", "\"a\\nb\\tc\\rd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w3cFieldOrDash(c.in), c.plain) << c.in;
    EXPECT_EQ(w3cString(c.in), c.quoted) << c.in;
  }
  std::string scratch;
  const std::string clean = "no controls \\ \xc3\xbc";
  std::string_view same = w3cControlEscape(clean, scratch);
  EXPECT_EQ(same.data(), clean.data());  // returned without a copy
  EXPECT_EQ(w3cControlEscape(std::string("\x01x\x7f\\\x1f\xc3\xbc", 7), scratch),
            "\\x01x\\x7f\\\\x1f\xc3\xbc");
}

TEST(W3C, WriterPassesNonRecordsUnchanged) {
  auto cap = std::make_shared<testing::Capture>();
  W3CWriter w(cap);
  for (std::string rec : {"not json\n", "[1,2]\n", "{\"level\":\"info\"}\n"}) {
    auto r = w.Write(rec);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, rec.size());
  }
  ASSERT_TRUE(w.Write("{\"time\":\"t\",\"service\":\"s\"}\n"));
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "not json\n");
  EXPECT_EQ(lines[1], "[1,2]\n");
  EXPECT_EQ(lines[2], "{\"level\":\"info\"}\n");
  EXPECT_TRUE(lines[3].ends_with(" s - -\r\n")) << lines[3];
}

std::vector<std::string> ReadLines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> out;
  std::string s = ss.str();
  for (size_t at = 0; at < s.size();) {
    size_t end = s.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back(s.substr(at));
      break;
    }
    out.push_back(s.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// The file destination in the W3C form writes the header at the top of the
// first file and of every file a rotation opens, then one line per record.
TEST(W3C, HeaderOnEveryNewAndRotatedFile) {
  platform::testing::TempDir dir;
  FileOptions fo;
  fo.LogDir = dir.path();
  fo.MaxSizeInBytes = 10;  // every record rotates
  fo.MaxFilesToKeep = -1;
  auto l = New("kx-wrk",
               {OptDestination(DstFile), OptFileOptions(fo), OptFormatW3C(true), OptBufferSize(8)});
  ASSERT_TRUE(l) << l.error().Message();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(1100ms);  // a name of its own for each file
    (*l)->Inf().User("u" + std::to_string(i)).Write();
    ASSERT_TRUE((*l)->Reconfigure({}));  // drains the record
  }
  (*l)->Close();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (!fs::is_symlink(e.path())) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // Each record rotates; a rotation within the second the file was opened
  // in continues that file (its header block then appears again inside).
  ASSERT_GE(files.size(), 3u);
  int records = 0;
  for (const auto& f : files) {
    auto lines = ReadLines(f);
    ASSERT_GE(lines.size(), 4u) << f;
    EXPECT_EQ(lines[0], "#kx-wrk") << f;
    EXPECT_EQ(lines[1], "#Version: 1.0") << f;
    EXPECT_TRUE(lines[2].starts_with("#Date: 20") && lines[2].size() == 26) << lines[2];
    EXPECT_EQ(lines[3], "#Fields: " + std::string(kW3CFields)) << f;
    for (size_t i = 4; i < lines.size(); ++i) {
      if (lines[i].empty() || lines[i].starts_with("#")) continue;
      EXPECT_NE(lines[i].find(" u" + std::to_string(records) + " "), std::string::npos) << lines[i];
      ++records;
    }
  }
  EXPECT_EQ(records, 3);
}

}  // namespace
}  // namespace logweave
