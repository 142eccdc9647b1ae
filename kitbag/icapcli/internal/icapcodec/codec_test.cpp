#include "kitbag/icapcli/internal/icapcodec/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kitbag::icapcli::icapcodec {
namespace {

using platform::ErrEOF;
using platform::Error;
using platform::ErrUnexpectedEOF;
using platform::errors::Is;

// A source that hands out its bytes a few at a time, so that lines and
// chunks straddle refills of the reader's buffer.
class TrickleReader final : public ByteReader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  platform::Result<size_t> Read(std::span<std::byte> buf) override {
    if (pos_ == data_.size()) return platform::Fail(ErrEOF);
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t pos_ = 0;

 private:
  std::string data_;
  size_t step_;
};

struct Input {
  explicit Input(std::string data, size_t step = 7) : src(std::move(data), step), br(src, 64) {}
  TrickleReader src;
  BufReader br;
};

std::string Header(size_t total) {  // one header line of total bytes, CR LF included
  std::string name = "X-Long: ";
  return name + std::string(total - name.size() - 2, 'a') + "\r\n";
}

TEST(IcapCodec, StatusLines) {
  struct Case {
    std::string line;
    int status;
    std::string reason;
    std::string detail;  // non-empty: malformed with this detail
  } cases[] = {
      {"ICAP/1.0 204 No Content", 204, "No Content", ""},
      {"ICAP/1.0 200", 200, "", ""},
      {"ICAP/1.0   100  Continue  ", 100, "Continue", ""},
      {"ICAP/1.0 099 Low", 0, "", "status code \"099\""},
      {"ICAP/1.0 99 Low", 0, "", "status code \"99\""},
      {"ICAP/1.0 2000 Big", 0, "", "status code \"2000\""},
      {"HTTP/1.1 200 OK", 0, "", "status line is not ICAP"},
      {"ICAP/1.0", 0, "", "status line is not ICAP"},
      {"icap/1.0 200 OK", 0, "", "status line is not ICAP"},
  };
  for (const auto& c : cases) {
    Input in(c.line + "\r\nServer: x\r\n\r\nrest");
    auto head = ReadResponseHead(in.br);
    if (c.detail.empty()) {
      ASSERT_TRUE(head.has_value()) << c.line << ": " << head.error().Message();
      EXPECT_EQ(head->Status, c.status) << c.line;
      EXPECT_EQ(head->Reason, c.reason) << c.line;
      EXPECT_EQ(head->Header.Get("server"), "x");
      std::string rest(reinterpret_cast<const char*>(in.br.Buffered().data()),
                       in.br.Buffered().size());
      EXPECT_TRUE(std::string("rest").starts_with(rest)) << "head read past its end: " << rest;
    } else {
      ASSERT_FALSE(head.has_value()) << c.line;
      EXPECT_TRUE(Is(head.error(), ErrMalformed)) << c.line;
      EXPECT_EQ(head.error().Message(), "icap: malformed message: " + c.detail);
    }
  }
}

TEST(IcapCodec, HeaderBlockLimits) {
  std::string status = "ICAP/1.0 200 OK\r\n";
  auto lines = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "H" + std::to_string(i) + ": v\r\n \tcontinued\r\n";
    return s;
  };
  struct Case {
    const char* name;
    std::string head;
    Error want;  // none: accepted
  } cases[] = {
      {"128 lines with continuations", status + lines(128) + "\r\n", Error()},
      {"129 lines", status + lines(129) + "\r\n", ErrHeadTooLong},
      {"8192-byte line", status + Header(8192) + "\r\n", Error()},
      {"8193-byte line with budget left", status + Header(8193) + "\r\n", ErrLineTooLong},
      {"8193-byte line past the budget",
       status + Header(8000) + Header(8000) + Header(8000) + Header(8000) + Header(8000) +
           Header(8000) + Header(8000) + Header(8000) + Header(8193) + "\r\n",
       ErrHeadTooLong},
      {"head over 65536 bytes",
       status + Header(8192) + Header(8192) + Header(8192) + Header(8192) + Header(8192) +
           Header(8192) + Header(8192) + Header(8192) + "\r\n",
       ErrHeadTooLong},
      {"status line over 8192", "ICAP/1.0 200 " + std::string(8190, 'r') + "\r\n\r\n",
       ErrLineTooLong},
  };
  for (const auto& c : cases) {
    Input in(c.head, 4096);
    auto head = ReadResponseHead(in.br);
    if (!c.want) {
      EXPECT_TRUE(head.has_value()) << c.name << ": " << head.error().Message();
    } else {
      ASSERT_FALSE(head.has_value()) << c.name;
      EXPECT_TRUE(Is(head.error(), c.want)) << c.name << ": " << head.error().Message();
    }
    // Whatever the outcome, the reader never gathers much more than one line
    // beyond the head's limit.
    EXPECT_LE(in.src.pos_, static_cast<size_t>(kMaxHead + kMaxLine + 4096)) << c.name;
  }
}

TEST(IcapCodec, EndlessLineStopsAtTheLimit) {
  // A peer that sends header bytes without ever ending the line: the
  // reader fails once the limit is passed instead of reading on.
  class Endless final : public ByteReader {
   public:
    platform::Result<size_t> Read(std::span<std::byte> buf) override {
      std::memset(buf.data(), 'a', buf.size());
      total += buf.size();
      return buf.size();
    }
    size_t total = 0;
  } src;
  BufReader br(src, 4096);
  auto line = ReadLine(br, kMaxLine);
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(Is(line.error(), ErrLineTooLong));
  EXPECT_LE(src.total, kMaxLine + 4096);
}

TEST(IcapCodec, HeaderLines) {
  struct Case {
    std::string block;
    std::string name, value;  // expected first value of name
    std::string detail;       // non-empty: malformed
  } cases[] = {
      {"x-virus-id: EICAR\r\n\r\n", "X-Virus-ID", "EICAR", ""},
      {"Foo: one\r\n two\r\n\r\n", "Foo", "one two", ""},
      {"Foo: one\n\ttwo  \n\n", "foo", "one two", ""},
      {"Foo :  spaced  \r\n\r\n", "Foo", "spaced", ""},
      {" lead: x\r\n\r\n", "", "", "continuation line before any header"},
      {"Bad Name: x\r\n\r\n", "", "", "header line without a name"},
      {": x\r\n\r\n", "", "", "header line without a name"},
      {"NoColon\r\n\r\n", "", "", "header line without a name"},
  };
  for (const auto& c : cases) {
    Input in("ICAP/1.0 200 OK\r\n" + c.block);
    auto head = ReadResponseHead(in.br);
    if (c.detail.empty()) {
      ASSERT_TRUE(head.has_value()) << c.block << head.error().Message();
      EXPECT_EQ(head->Header.Get(c.name), c.value) << c.block;
    } else {
      ASSERT_FALSE(head.has_value()) << c.block;
      EXPECT_EQ(head.error().Message(), "icap: malformed message: " + c.detail);
    }
  }
  Input in("ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nmethods: reqmod\r\n\r\n");
  auto head = ReadResponseHead(in.br);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head->Header.Values("METHODS"), (std::vector<std::string>{"RESPMOD", "reqmod"}));
}

TEST(IcapCodec, HeadEndsEarly) {
  Input empty("");
  auto h = ReadResponseHead(empty.br);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), ErrEOF);
  Input cut("ICAP/1.0 200 OK\r\nServer: x");
  h = ReadResponseHead(cut.br);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), ErrUnexpectedEOF);
}

TEST(IcapCodec, Encapsulated) {
  using S = std::vector<Section>;
  struct Case {
    std::string value;
    S want;
    std::string detail;
  } cases[] = {
      {"req-hdr=0, res-hdr=45, res-body=120", S{{"req-hdr", 0}, {"res-hdr", 45}, {"res-body", 120}},
       ""},
      {"null-body=0", S{{"null-body", 0}}, ""},
      {" REQ-HDR = 0 ,null-body=0 ", S{{"req-hdr", 0}, {"null-body", 0}}, ""},
      {"opt-body=0", S{{"opt-body", 0}}, ""},
      {"", {}, "empty Encapsulated header"},
      {"req-hdr=0", {}, "Encapsulated ends with a header section"},
      {"null-body=0, req-hdr=0", {}, "Encapsulated body entry is not last"},
      {"req-hdr=10, null-body=20", {}, "Encapsulated does not start at offset 0"},
      {"req-hdr=0, res-hdr=50, res-body=40", {}, "Encapsulated offset \"40\""},
      {"req-hdr=0, res-body=300000", {}, "Encapsulated offset \"300000\""},
      {"req-hdr=0, res-body=x", {}, "Encapsulated offset \"x\""},
      {"req-hdr=0, req-hdr=1, res-hdr=2, res-hdr=3, res-body=4",
       {},
       "too many Encapsulated entries"},
      {"req-hdr=0, foo-hdr=5, res-body=9", {}, "Encapsulated entry name \"foo-hdr\""},
      {"req-hdr=0, res-body", {}, "Encapsulated entry \"res-body\""},
  };
  for (const auto& c : cases) {
    auto got = ParseEncapsulated(c.value);
    if (c.detail.empty()) {
      ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.value;
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_TRUE(Is(got.error(), ErrMalformed));
      EXPECT_EQ(got.error().Message(), "icap: malformed message: " + c.detail) << c.value;
    }
  }
  EXPECT_TRUE((Section{"res-body", 0}.IsBody()));
  EXPECT_FALSE((Section{"null-body", 0}.IsBody()));
}

TEST(IcapCodec, HTTPHeads) {
  auto resp = ParseHTTPHead("HTTP/1.1 403 Forbidden\r\nX-Virus-Name: Bad\r\nContent-Length: 4\r\n");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Status, 403);
  EXPECT_EQ(resp->StartLine, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(resp->Header.Get("x-virus-name"), "Bad");
  EXPECT_EQ(resp->Header.Get("Content-Length"), "4");

  auto req = ParseHTTPHead("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Status, 0);
  EXPECT_EQ(req->Header.Get("Host"), "h");

  struct Bad {
    std::string bytes, detail;
  } bad[] = {
      {"HTTP/1.1 2000 Odd\r\n\r\n", "encapsulated status code \"2000\""},
      {"HTTP/1.1\r\n\r\n", "encapsulated status line"},
      {"", "encapsulated head start line"},
      {std::string(9000, 'a') + "\r\n", "encapsulated head start line"},
  };
  for (const auto& b : bad) {
    auto got = ParseHTTPHead(b.bytes);
    ASSERT_FALSE(got.has_value()) << b.detail;
    EXPECT_EQ(got.error().Message(), "icap: malformed message: " + b.detail);
  }
}

std::string ReadAll(ChunkedReader& cr, Error& err, size_t bufSize = 3) {
  std::string out;
  std::vector<std::byte> buf(bufSize);
  for (;;) {
    auto n = cr.Read(buf);
    if (!n) {
      err = n.error();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(IcapCodec, ChunkedBodies) {
  struct Case {
    std::string wire;
    std::string body;  // bytes delivered before the end or the failure
    Error want;        // ErrEOF: a clean end
    std::string detail;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", ErrEOF, ""},
      {"5; name=value\r\nhello\r\n0; ieof\r\n\r\n", "hello", ErrEOF, ""},
      {"3\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "abc0123456789", ErrEOF, ""},
      {"5\nhello\n0\n\n", "hello", ErrEOF, ""},
      {"10000000000000000\r\n", "", ErrMalformed, "chunk size \"10000000000000000\""},
      {"\r\n", "", ErrMalformed, "chunk size \"\""},
      {"xyz\r\n", "", ErrMalformed, "chunk size \"xyz\""},
      {"-5\r\nhello\r\n", "", ErrMalformed, "chunk size \"-5\""},
      {"5\r\nhelloX\n0\r\n\r\n", "hello", ErrMalformed,
       "chunk data is not followed by a line ending"},
      {"5\r\nhelloXYZ\r\n0\r\n\r\n", "hello", ErrLineTooLong, ""},
      {"5\r\nhel", "hel", ErrUnexpectedEOF, ""},
      {"5\r\nhello", "hello", ErrUnexpectedEOF, ""},
      {"5\r\nhello\r\n0\r\nTrail", "hello", ErrUnexpectedEOF, ""},
      {"", "", ErrUnexpectedEOF, ""},
      {std::string(300, '1') + "\r\n", "", ErrLineTooLong, ""},
  };
  for (const auto& c : cases) {
    Input in(c.wire, 4);
    ChunkedReader cr(in.br);
    Error err;
    std::string body = ReadAll(cr, err);
    EXPECT_EQ(body, c.body) << c.wire;
    EXPECT_TRUE(Is(err, c.want)) << c.wire << ": " << err.Message();
    if (!c.detail.empty()) {
      EXPECT_EQ(err.Message(), "icap: malformed message: " + c.detail);
    }
    // The outcome sticks.
    std::byte b[4];
    auto again = cr.Read(b);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), err) << c.wire;
  }
}

TEST(IcapCodec, ChunkWriting) {
  class Sink final : public ByteWriter {
   public:
    platform::Status Write(std::span<const std::byte> d) override {
      out.append(reinterpret_cast<const char*>(d.data()), d.size());
      ++writes;
      return platform::Ok();
    }
    std::string out;
    int writes = 0;
  } sink;
  std::string data(255, 'z');
  ASSERT_TRUE(WriteChunk(sink, AsBytes(data)).has_value());
  EXPECT_EQ(sink.out, "ff\r\n" + data + "\r\n");
  sink.out.clear();
  sink.writes = 0;
  ASSERT_TRUE(WriteChunk(sink, {}).has_value());
  EXPECT_EQ(sink.writes, 0);
  ASSERT_TRUE(WriteLastChunk(sink, true).has_value());
  ASSERT_TRUE(WriteLastChunk(sink, false).has_value());
  EXPECT_EQ(sink.out, "0; ieof\r\n\r\n0\r\n\r\n");

  // A written body reads back through the chunked reader.
  sink.out.clear();
  std::string payload = "The quick brown fox";
  ASSERT_TRUE(WriteChunk(sink, AsBytes(payload.substr(0, 4))).has_value());
  ASSERT_TRUE(WriteChunk(sink, AsBytes(payload.substr(4))).has_value());
  ASSERT_TRUE(WriteLastChunk(sink, false).has_value());
  Input in(sink.out, 5);
  ChunkedReader cr(in.br);
  Error err;
  EXPECT_EQ(ReadAll(cr, err, 64), payload);
  EXPECT_EQ(err, ErrEOF);
}

TEST(IcapCodec, CanonicalHeaderNames) {
  EXPECT_EQ(CanonicalHeaderKey("x-virus-id"), "X-Virus-Id");
  EXPECT_EQ(CanonicalHeaderKey("ISTAG"), "Istag");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  icapcli::Header h;
  h.Add("istag", "\"a\"");
  EXPECT_EQ(h.Get("ISTag"), "\"a\"");
}

}  // namespace
}  // namespace kitbag::icapcli::icapcodec
