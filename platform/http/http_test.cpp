#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/fileio.h"
#include "platform/http/http_error.h"
#include "platform/http/middleware.h"
#include "platform/http/multipart.h"
#include "platform/http/server.h"
#include "platform/http/static_files.h"
#include "platform/testing/temp_dir.h"

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;

// A server on 127.0.0.1:0 serving a router, shut down by the destructor.
class TestServer {
 public:
  explicit TestServer(Router& r) : srv_(r) {
    auto l = Listen(Background(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    addr_ = (*l)->Addr().String();
    thread_ = std::jthread([this, l = std::move(*l)]() mutable {
      (void)srv_.Serve(std::move(l));  // ends with ErrServerClosed
    });
  }
  ~TestServer() {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    (void)srv_.Shutdown(ctx);
    cancel();
  }
  const std::string& Addr() const { return addr_; }

 private:
  Server srv_;
  std::string addr_;
  std::jthread thread_;
};

// A client connection that sends raw text and parses answers.
class Client {
 public:
  explicit Client(const std::string& addr) {
    auto c = Dial(Background(), "tcp", addr);
    EXPECT_TRUE(c.has_value());
    conn_ = std::move(*c);
  }
  void Send(std::string_view raw) { ASSERT_TRUE(WriteString(*conn_, raw).has_value()); }
  // The next answer; nullopt when the connection ended first.
  std::optional<bhttp::response<bhttp::string_body>> Recv(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    p.body_limit(boost::none);
    boost::system::error_code ec;
    Stream s{*conn_};
    bhttp::read(s, buf_, p, ec);
    if (ec) return std::nullopt;
    return p.release();
  }
  // True when the server closed the connection.
  bool Closed() {
    std::byte b[1];
    (void)conn_->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    auto r = conn_->Read(b);
    return !r && r.error().Is(ErrEOF);
  }

 private:
  struct Stream {
    Conn& c;
    template <class B>
    size_t read_some(const B& b, boost::system::error_code& ec) {
      for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b);
           ++it) {
        boost::asio::mutable_buffer mb = *it;
        if (mb.size() == 0) continue;
        auto r = c.Read(std::span<std::byte>(static_cast<std::byte*>(mb.data()), mb.size()));
        if (!r) {
          ec = boost::asio::error::eof;
          return 0;
        }
        return *r;
      }
      return 0;
    }
    template <class B>
    size_t read_some(const B& b) {
      boost::system::error_code ec;
      return read_some(b, ec);
    }
  };
  std::unique_ptr<Conn> conn_;
  boost::beast::flat_buffer buf_;
};

std::string Get(const std::string& path, std::string extra = {}) {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

Handler Text(std::string s) {
  return [s](Exchange& ex) { return ex.String(200, s); };
}

TEST(Router, RoutesByPrecedenceAndMethod) {
  Router r;
  r.GET("/docs/:id", [](Exchange& ex) { return ex.String(200, "doc " + std::string(ex.Param("id"))); });
  r.GET("/docs/count", Text("count"));
  r.Add("HEAD", "/docs/:id", [](Exchange& ex) { return ex.NoContent(200); });
  r.GET("/assets/*", [](Exchange& ex) { return ex.String(200, "asset " + std::string(ex.Param("*"))); });
  r.Any("/*", [](Exchange& ex) { return ex.String(200, "app " + ex.RoutePath()); });
  auto& api = r.NewGroup("/api", {[](Handler next) -> Handler {
                           return [next](Exchange& ex) -> Status {
                             if (ex.Req().Header("X-Key") != "k") return Fail(NewHTTPError(401, "no key"));
                             return next(ex);
                           };
                         }});
  api.GET("/items", Text("items"));
  api.POST("/items", Text("made"));
  TestServer s(r);
  Client c(s.Addr());

  struct Case {
    std::string req;
    int code;
    std::string body;
  } cases[] = {
      {Get("/docs/count"), 200, "count"},
      {Get("/docs/a%20b"), 200, "doc a b"},
      {Get("/assets/js/a.js"), 200, "asset js/a.js"},
      {Get("/somewhere/else?x=1"), 200, "app /*"},
      {Get("/api/items", "X-Key: k\r\n"), 200, "items"},
      {Get("/api/items"), 401, "{\"message\":\"no key\"}\n"},
      {Get("/api/unknown"), 401, "{\"message\":\"no key\"}\n"},
      {Get("/api/unknown", "X-Key: k\r\n"), 404, "{\"message\":\"Not Found\"}\n"},
      {"DELETE /api/items HTTP/1.1\r\nHost: t\r\nX-Key: k\r\n\r\n", 404,
       "{\"message\":\"Not Found\"}\n"},
  };
  for (const auto& tc : cases) {
    c.Send(tc.req);
    auto res = c.Recv();
    ASSERT_TRUE(res) << tc.req;
    EXPECT_EQ(res->result_int(), tc.code) << tc.req;
    EXPECT_EQ(res->body(), tc.body) << tc.req;
  }
  c.Send("HEAD /docs/x HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = c.Recv(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200);
}

TEST(Router, MethodNotAllowedNamesAllowed) {
  Router r;
  r.GET("/x", Text("x"));
  r.Add("PUT", "/x", Text("x"));
  TestServer s(r);
  Client c(s.Addr());
  c.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  auto res = c.Recv();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 405);
  EXPECT_EQ(res->at(bhttp::field::allow), "GET, PUT");
}

TEST(Server, FramesBodiesAndKeepsAlive) {
  Router r;
  r.Add("POST", "/echo", [](Exchange& ex) -> Status {
    auto b = ex.Req().ReadAll(1 << 20);
    if (!b) return Fail(b.error());
    return ex.String(200, *b);
  });
  r.GET("/big", [](Exchange& ex) -> Status {
    std::string chunk(10000, 'x');
    for (int i = 0; i < 10; ++i) {
      if (auto st = ex.Res().Write(chunk); !st) return st;
    }
    return Ok();
  });
  r.GET("/short", [](Exchange& ex) -> Status {
    ex.Res().Header().set(bhttp::field::content_length, "100");
    (void)ex.Res().Write("only this");  // the answer ends early
    return Fail(errors::New("copy failed"));
  });
  TestServer s(r);
  Client c(s.Addr());

  // A chunked request body, then a streamed (chunked) answer of 100000
  // bytes, on one connection.
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  auto echo = c.Recv();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body(), "hello world");
  EXPECT_EQ(echo->at(bhttp::field::content_length), "11");
  c.Send(Get("/big"));
  auto big = c.Recv();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body().size(), 100000u);
  EXPECT_EQ(big->at(bhttp::field::transfer_encoding), "chunked");

  // An unread body is skipped before the next request.
  c.Send("POST /nothing HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde");
  auto nf = c.Recv();
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->result_int(), 404);
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
  auto again = c.Recv();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), "ok");

  // Fewer bytes than announced: the connection ends after them.
  c.Send(Get("/short"));
  EXPECT_FALSE(c.Recv());
}

TEST(Server, RefusesMalformedAndOversizedHeads) {
  Router r;
  r.GET("/", Text("x"));
  TestServer s(r);
  {
    Client c(s.Addr());
    c.Send("NOT A REQUEST\r\n\r\n");
    auto res = c.Recv();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400);
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(s.Addr());
    c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
    auto res = c.Recv();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 431);
  }
}

TEST(Server, ShutdownWaitsForRequestInFlight) {
  Router r;
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  r.GET("/slow", [&](Exchange& ex) {
    entered.set_value();
    releaseF.wait();
    return ex.String(200, "done");
  });
  auto srv = std::make_unique<Server>(r);
  auto l = Listen(Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr().String();
  std::jthread serve([&, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
  Client c(addr);
  c.Send(Get("/slow"));
  entered.get_future().wait();
  std::jthread stopper([&] {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    EXPECT_TRUE(srv->Shutdown(ctx).has_value());
    cancel();
  });
  release.set_value();
  auto res = c.Recv();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "done");
}

TEST(StaticFiles, RangesAndConditionalRequests) {
  auto mod = std::chrono::system_clock::from_time_t(1700000000);
  auto fs = EmbeddedFS({{"a.txt", "0123456789"}, {"dir/b.css", "b{}"}}, mod);
  Router r;
  r.GET("/*", [fs](Exchange& ex) { return ServeFile(ex, *fs, ex.Param("*")); });
  TestServer s(r);
  Client c(s.Addr());

  c.Send(Get("/a.txt"));
  auto full = c.Recv();
  ASSERT_TRUE(full);
  std::string etag(full->at(bhttp::field::etag));
  EXPECT_EQ(full->body(), "0123456789");
  EXPECT_EQ(full->at(bhttp::field::content_type), "text/plain; charset=utf-8");

  struct Case {
    std::string headers;
    int code;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"Range: bytes=2-4\r\n", 206, "234", "bytes 2-4/10"},
      {"Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=-2\r\n", 206, "89", "bytes 8-9/10"},
      {"Range: bytes=20-30\r\n", 416, "", "bytes */10"},
      {"Range: bytes=0-1,4-5\r\n", 200, "0123456789", ""},
      {"Range: bytes=2-4\r\nIf-Range: \"other\"\r\n", 200, "0123456789", ""},
      {"If-None-Match: " + etag + "\r\n", 304, "", ""},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 304, "", ""},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200, "0123456789", ""},
  };
  for (const auto& tc : cases) {
    c.Send(Get("/a.txt", tc.headers));
    auto res = c.Recv();
    ASSERT_TRUE(res) << tc.headers;
    EXPECT_EQ(res->result_int(), tc.code) << tc.headers;
    if (tc.code != 416) EXPECT_EQ(res->body(), tc.body) << tc.headers;
    if (!tc.contentRange.empty()) {
      EXPECT_EQ(res->at(bhttp::field::content_range), tc.contentRange) << tc.headers;
    }
  }
  for (std::string bad : {"/../a.txt", "/dir/../a.txt", "/dir//b.css", "/missing"}) {
    c.Send(Get(bad));
    auto res = c.Recv();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 404) << bad;
  }
}

TEST(StaticFiles, DirectoryTreeStaysInside) {
  platform::testing::TempDir tmp;
  std::filesystem::create_directories(tmp.path() + "/root");
  ASSERT_TRUE(WriteFileAtomic(tmp.path() + "/root/in.txt", "in", 0644));
  ASSERT_TRUE(WriteFileAtomic(tmp.path() + "/secret.txt", "secret", 0644));
  std::filesystem::create_symlink(tmp.path() + "/secret.txt", tmp.path() + "/root/link.txt");
  auto fs = DirFS(tmp.path() + "/root");
  EXPECT_TRUE(fs->Open("in.txt").has_value());
  EXPECT_TRUE(fs->Open("../secret.txt").error().Is(ErrNotExist));
  EXPECT_TRUE(fs->Open("link.txt").error().Is(ErrNotExist));
  EXPECT_TRUE(fs->Open("").error().Is(ErrNotExist));
}

std::string Multipart(const std::string& boundary,
                      const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, filename, data] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\n\r\n" + data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

TEST(Multipart, KeepsSmallPartsSpoolsLargeOnesAndBoundsTheBody) {
  platform::testing::TempDir tmp;
  std::string big(100000, 'z');
  big[500] = '\r';  // a line break inside the data that is no delimiter
  big[501] = '\n';
  std::string body = Multipart("XyZ", {{"a", "", "1"}, {"small", "s.txt", "tiny"},
                                       {"big", "b.bin", big}});
  RequestHead head;
  head.method(bhttp::verb::post);
  head.target("/");
  head.set(bhttp::field::content_type, "multipart/form-data; boundary=XyZ");

  struct Case {
    int64_t maxMemory, maxBytes;
    bool bigSpooled;
    int status;  // 0: parsed
  } cases[] = {{1 << 20, 0, false, 0}, {1000, 0, true, 0}, {1000, 5000, true, 413}};
  for (const auto& tc : cases) {
    Request req(head, StringBody(body), "127.0.0.1:1", false);
    auto form = ParseMultipartForm(req, {tc.maxMemory, tc.maxBytes, tmp.path()});
    if (tc.status) {
      ASSERT_FALSE(form);
      EXPECT_EQ(StatusOf(form.error()), tc.status);
      continue;
    }
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_EQ((*form)->Value("a"), "1");
    ASSERT_NE((*form)->File("small"), nullptr);
    EXPECT_EQ(*(*form)->File("small")->ReadAll(), "tiny");
    FormFile* b = (*form)->File("big");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->filename, "b.bin");
    EXPECT_EQ(b->Spooled(), tc.bigSpooled);
    EXPECT_EQ(*b->ReadAll(), big);
    ASSERT_TRUE(b->SaveTo(tmp.path() + "/saved"));
    EXPECT_EQ(*ReadFile(tmp.path() + "/saved"), big);
  }
  // Spooled parts are gone once the forms are: only "saved" is left.
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename(), "saved");
    ++left;
  }
  EXPECT_EQ(left, 1u);

  for (std::string bad : {std::string("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"),
                          std::string("garbage")}) {
    Request req(head, StringBody(bad), "127.0.0.1:1", false);
    EXPECT_FALSE(ParseMultipartForm(req, {}));
  }
  RequestHead plain = head;
  plain.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  Request req(plain, StringBody("a=1"), "127.0.0.1:1", false);
  auto notForm = ParseMultipartForm(req, {});
  ASSERT_FALSE(notForm);
  EXPECT_EQ(notForm.error().Message(), "request content type is not multipart/form-data");
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  } while (r == Z_OK);
  inflateEnd(&z);
  return r == Z_STREAM_END ? out : "<corrupt>";
}

TEST(Middleware, GzipCompressesUnlessSkippedOrRefused) {
  Router r;
  r.Use(Gzip({[](Exchange& ex) { return ex.Req().Path().find("/backup/") != std::string_view::npos; }}));
  std::string text(50000, 'q');
  r.GET("/data", Text(text));
  r.GET("/x/backup/y", Text(text));
  r.GET("/fail", [](Exchange&) -> Status { return Fail(NewHTTPError(418, "teapot")); });
  TestServer s(r);
  Client c(s.Addr());
  c.Send(Get("/data", "Accept-Encoding: gzip, br\r\n"));
  auto z = c.Recv();
  ASSERT_TRUE(z);
  EXPECT_EQ(z->at(bhttp::field::content_encoding), "gzip");
  EXPECT_LT(z->body().size(), 1000u);
  EXPECT_EQ(Gunzip(z->body()), text);
  for (auto [path, ae] : {std::pair{"/x/backup/y", "gzip"}, {"/data", "identity"}, {"/data", "gzip;q=0"}}) {
    c.Send(Get(path, std::string("Accept-Encoding: ") + ae + "\r\n"));
    auto plain = c.Recv();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body(), text) << path << " " << ae;
    EXPECT_EQ(plain->count(bhttp::field::content_encoding), 0u);
  }
  // An error answer written after the handler stays readable.
  c.Send(Get("/fail", "Accept-Encoding: gzip\r\n"));
  auto err = c.Recv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->result_int(), 418);
  EXPECT_EQ(err->body(), "{\"message\":\"teapot\"}\n");
}

TEST(Middleware, CSRFNeedsTheCookieTokenInTheHeader) {
  Router r;
  r.Use(CSRF());
  r.GET("/", Text("page"));
  r.Add("POST", "/act", Text("done"));
  TestServer s(r);
  Client c(s.Addr());
  c.Send(Get("/"));
  auto page = c.Recv();
  ASSERT_TRUE(page);
  std::string cookie(page->at(bhttp::field::set_cookie));
  ASSERT_TRUE(cookie.starts_with("_csrf="));
  std::string token = cookie.substr(6, 32);
  EXPECT_EQ(cookie.substr(38, 8), "; Path=/");

  struct Case {
    std::string headers;
    int code;
    std::string body;
  } cases[] = {
      {"Cookie: _csrf=" + token + "\r\n", 403,
       "{\"message\":\"missing csrf token in request header\"}\n"},
      {"Cookie: _csrf=" + token + "\r\nX-CSRF-Token: " + std::string(32, 'A') + "\r\n", 403,
       "{\"message\":\"invalid csrf token\"}\n"},
      {"X-CSRF-Token: " + token + "\r\n", 403, "{\"message\":\"invalid csrf token\"}\n"},
      {"Cookie: _csrf=" + token + "\r\nX-CSRF-Token: " + token + "\r\n", 200, "done"},
  };
  for (const auto& tc : cases) {
    c.Send("POST /act HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n" + tc.headers + "\r\n");
    auto res = c.Recv();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.code) << tc.headers;
    EXPECT_EQ(res->body(), tc.body) << tc.headers;
  }
}

TEST(Middleware, RecoverTurnsExceptionsIntoErrors) {
  Router r;
  r.Use(Recover());
  r.GET("/boom", [](Exchange&) -> Status { throw std::runtime_error("kaput"); });
  TestServer s(r);
  Client c(s.Addr());
  c.Send(Get("/boom"));
  auto res = c.Recv();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500);
  EXPECT_EQ(res->body(), "{\"message\":\"[PANIC RECOVER] kaput\"}\n");
}

}  // namespace
}  // namespace platform::http
