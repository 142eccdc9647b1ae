#include "platform/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/ascii.h"
#include "platform/net.h"

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RFC 7230 token characters.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Field values may hold any byte but CR, LF and NUL.
bool IsValidFieldValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "Get", "Post", ...: how errors name the operation.
std::string OpName(std::string_view method) {
  if (method.empty()) return {};
  return std::string(1, method.front()) + ToLowerASCII(method.substr(1));
}

Error CurlError(CURLcode code, const char* errbuf) {
  std::string msg = (errbuf && errbuf[0]) ? errbuf : curl_easy_strerror(code);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  if (!msg.empty()) msg[0] = ToLowerASCII(msg[0]);
  return Error(std::make_shared<HTTPTransportError>(static_cast<int>(code), std::move(msg)));
}

struct CurlURL {
  CURLU* u = curl_url();
  ~CurlURL() { curl_url_cleanup(u); }
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* s = nullptr;
    if (curl_url_get(u, part, &s, flags) != CURLUE_OK || !s) return {};
    std::string out = s;
    curl_free(s);
    return out;
  }
};

struct ParsedURL {
  std::string scheme, host;  // host without brackets
  uint16_t port = 0;
  bool hostIsIP = false;
};

Result<ParsedURL> ParseURL(std::string_view url) {
  auto fail = [&](std::string why) { return Fail(errors::Errorf("parse %q: %s", url, why)); };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  // libcurl reads "http:///host" and "http:/host" as naming a host; a URL
  // must spell its authority after "//".
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("missing \"scheme://host\"");
  if (sep + 3 >= url.size() ||
      std::string_view("/?#").find(url[sep + 3]) != std::string_view::npos) {
    return fail("no host in request URL");
  }
  CurlURL cu;
  if (!cu.u) return fail("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(cu.u, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    std::string why = curl_url_strerror(rc);
    if (!why.empty()) why[0] = ToLowerASCII(why[0]);
    return fail(why);
  }
  ParsedURL p;
  p.scheme = cu.Get(CURLUPART_SCHEME);
  LowerASCIIInPlace(p.scheme);
  if (p.scheme != "http" && p.scheme != "https") {
    return fail("unsupported protocol scheme " + Quote(p.scheme));
  }
  p.host = cu.Get(CURLUPART_HOST);
  if (p.host.empty()) return fail("no host in request URL");
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  std::string port = cu.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.port = static_cast<uint16_t>(std::atoi(port.c_str()));
  unsigned char buf[16];
  std::string bare = p.host.substr(0, p.host.find('%'));
  p.hostIsIP =
      inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
  return p;
}

Status CheckHeader(const HTTPHeader& h) {
  for (const auto& [name, value] : h) {
    if (!IsToken(name)) return Fail(errors::Errorf("net/http: invalid header field name %q", name));
    if (!IsValidFieldValue(value)) {
      return Fail(errors::Errorf("net/http: invalid header field value for %q", name));
    }
  }
  return Ok();
}

bool HasHeader(const HTTPHeader& h, std::string_view name) {
  for (const auto& [n, v] : h) {
    if (EqualFoldASCII(n, name)) return true;
  }
  return false;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool Append(const std::string& s) {
    curl_slist* n = curl_slist_append(list, s.c_str());
    if (!n) return false;
    list = n;
    return true;
  }
};

// What one hop collects while libcurl runs.
struct HopState {
  const HTTPClientOptions* opts = nullptr;
  HTTPResponse* resp = nullptr;
  std::optional<size_t> limit;
  bool stoppedAtLimit = false;
  bool headDone = false;  // the final response head has been read
  Error refused;          // a hook's refusal
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<HopState*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (also after 1xx interim responses).
    st->resp->Header.clear();
    st->resp->StatusCode = 0;
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    int code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    st->resp->StatusCode = code;
    st->headDone = false;
    return len;
  }
  if (line.empty()) {
    st->headDone = st->resp->StatusCode >= 200;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  st->resp->Header.emplace_back(std::string(name), std::string(value));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<HopState*>(user);
  size_t len = size * n;
  std::string& body = st->resp->Body;
  if (st->limit) {
    size_t room = *st->limit - std::min(*st->limit, body.size());
    if (len > room) {
      body.append(data, room);
      st->stoppedAtLimit = true;
      return 0;  // ends the transfer; the connection is closed
    }
  }
  body.append(data, len);
  return len;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* st = static_cast<HopState*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && st->opts->AllowConnect) {
    char ip[INET6_ADDRSTRLEN] = {0};
    uint16_t port = 0;
    if (addr->family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
      port = ntohs(sa->sin_port);
    } else if (addr->family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
      port = ntohs(sa->sin6_port);
    }
    Status ok = ip[0] ? st->opts->AllowConnect(ip, port)
                      : Fail(errors::New("refusing a socket of an unknown address family"));
    if (!ok) {
      if (!st->refused) st->refused = ok.error();
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

CURLcode OnSSLContext(CURL*, void* sslctx, void* user) {
  auto* st = static_cast<HopState*>(user);
  if (!st->opts->ConfigureTLS) return CURLE_OK;
  Status ok = st->opts->ConfigureTLS(static_cast<ssl_ctx_st*>(sslctx));
  if (!ok) {
    if (!st->refused) st->refused = ok.error();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

bool HTTPTransportError::Timeout() const { return code_ == CURLE_OPERATION_TIMEDOUT; }

std::string HTTPURLError::Message() const {
  return op_ + " " + Quote(url_) + ": " + cause_.Message();
}

std::optional<std::string> HeaderGet(const HTTPHeader& h, std::string_view name) {
  for (const auto& [n, v] : h) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HeaderValues(const HTTPHeader& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : h) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

void HeaderSet(HTTPHeader& h, std::string_view name, std::string_view value) {
  std::erase_if(h, [&](const auto& kv) { return EqualFoldASCII(kv.first, name); });
  h.emplace_back(std::string(name), std::string(value));
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ToUpperASCII(c) : ToLowerASCII(c);
    upper = c == '-';
  }
  return out;
}

Result<HTTPRequest> NewHTTPRequest(std::string_view method, std::string_view url,
                                   std::string body) {
  if (!IsToken(method)) return Fail(errors::Errorf("net/http: invalid method %q", method));
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  HTTPRequest r;
  r.Method = std::string(method);
  r.URL = std::string(url);
  r.Body = std::move(body);
  return r;
}

Status NoRedirects(const HTTPRequest&, const std::vector<HTTPRequest>&) {
  return Fail(ErrUseLastResponse);
}

struct HTTPClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

HTTPClient::HTTPClient(HTTPClientOptions opts) : opts_(std::move(opts)) { GlobalInit(); }

HTTPClient::~HTTPClient() = default;

std::unique_ptr<HTTPClient::Handle> HTTPClient::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (!h->multi || !h->easy) return nullptr;
  return h;
}

void HTTPClient::ReturnHandle(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  if (static_cast<int>(idle_.size()) < std::max(opts_.MaxIdleHandles, 0)) {
    idle_.push_back(std::move(h));
  }
}

Result<HTTPResponse> HTTPClient::DoHop(const Ctx& ctx, const HTTPRequest& req,
                                       std::optional<SteadyClock::time_point> deadline,
                                       std::string& redirectURL) {
  redirectURL.clear();
  auto parsed = ParseURL(req.URL);
  if (!parsed) return Fail(parsed.error());
  if (Status ok = CheckHeader(req.Header); !ok) return Fail(ok.error());
  if (Error e = ctx->Err()) return Fail(e);

  // Pin the addresses before libcurl sees the name.
  SList resolve;
  if (opts_.Resolve && !parsed->hostIsIP) {
    auto addrs = opts_.Resolve(ctx, parsed->host, parsed->port);
    if (!addrs) return Fail(addrs.error());
    if (addrs->empty()) {
      return Fail(errors::Errorf("resolve %q: no addresses", parsed->host));
    }
    std::string entry = parsed->host + ":" + std::to_string(parsed->port) + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      const std::string& a = (*addrs)[i];
      if (i) entry += ",";
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    if (!resolve.Append(entry)) return Fail(errors::New("out of memory"));
  }

  SList headers;
  for (const auto& [name, value] : req.Header) {
    // "Name;" is libcurl's way of sending a field with an empty value.
    if (!headers.Append(value.empty() ? name + ";" : name + ": " + value)) {
      return Fail(errors::New("out of memory"));
    }
  }
  // Suppress libcurl's own defaults that callers did not ask for.
  for (const char* d : {"Accept", "Expect", "Content-Type"}) {
    if (!HasHeader(req.Header, d)) headers.Append(std::string(d) + ":");
  }

  auto handle = TakeHandle();
  if (!handle) return Fail(errors::New("cannot create an HTTP handle"));
  CURL* e = handle->easy;
  curl_easy_reset(e);

  HTTPResponse resp;
  HopState st;
  st.opts = &opts_;
  st.resp = &resp;
  st.limit = req.MaxResponseBody;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &st);
  if (resolve.list) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.list);
  if (opts_.ConnectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(opts_.ConnectTimeout.count()));
  }
  if (deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    if (left.count() <= 0) {
      ReturnHandle(std::move(handle));
      return Fail(Error(std::make_shared<HTTPTransportError>(CURLE_OPERATION_TIMEDOUT,
                                                             "client timeout exceeded")));
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(left.count()));
  }
  if (opts_.KeepAlive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, long(opts_.KeepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, long(opts_.KeepAlive.count()));
  }
  if (opts_.IdleConnTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, long(opts_.IdleConnTimeout.count()));
  }

  // TLS.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_blob caBlob{}, certBlob{}, keyBlob{};
  if (!opts_.RootCAsPEM.empty()) {
    caBlob = {const_cast<char*>(opts_.RootCAsPEM.data()), opts_.RootCAsPEM.size(),
              CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &caBlob);
  } else if (!opts_.RootCAsFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, opts_.RootCAsFile.c_str());
  }
  if (opts_.InsecureSkipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!opts_.ClientCertPEM.empty()) {
    certBlob = {const_cast<char*>(opts_.ClientCertPEM.data()), opts_.ClientCertPEM.size(),
                CURL_BLOB_NOCOPY};
    keyBlob = {const_cast<char*>(opts_.ClientKeyPEM.data()), opts_.ClientKeyPEM.size(),
               CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &certBlob);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &keyBlob);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (opts_.ConfigureTLS) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &st);
  }

  // Method and body.
  if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "GET" && req.Body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "POST" || !req.Body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.Body.size()));
    if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  // Run on the handle's multi stack so that the end of ctx wakes the wait
  // at once.
  CURLM* m = handle->multi;
  curl_multi_add_handle(m, e);
  std::atomic<bool> ended{false};
  CURLcode result = CURLE_OK;
  {
    detail::OnDone wake(ctx, [&] {
      ended = true;
      curl_multi_wakeup(m);
    });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ended) break;
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    wake.Stop();
  }
  curl_multi_remove_handle(m, e);

  resp.URL = req.URL;
  if (ended) {
    // The handle is dropped: its transfer was cut off mid-way.
    Error err = ctx->Err();
    if (!err) err = ErrCanceled;
    if (req.TolerateBodyError && st.headDone) {
      resp.BodyError = err;
      return resp;
    }
    return Fail(err);
  }
  if (st.refused) return Fail(st.refused);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && st.stoppedAtLimit)) {
    Error err = CurlError(result, errbuf);
    if (req.TolerateBodyError && st.headDone) {
      resp.BodyError = err;
      return resp;
    }
    if (result != CURLE_WRITE_ERROR) ReturnHandle(std::move(handle));
    return Fail(err);
  }
  resp.BodyTruncated = st.stoppedAtLimit;
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  resp.StatusCode = int(code);
  if (IsRedirect(resp.StatusCode)) {
    char* loc = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) redirectURL = loc;
  }
  ReturnHandle(std::move(handle));
  return resp;
}

Result<HTTPResponse> HTTPClient::Do(const Ctx& ctx, const HTTPRequest& req) {
  std::string op = OpName(req.Method);
  auto urlError = [&](const std::string& url, Error cause) {
    return Fail(Error(std::make_shared<HTTPURLError>(op, url, std::move(cause))));
  };
  if (!IsToken(req.Method)) {
    return Fail(errors::Errorf("net/http: invalid method %q", req.Method));
  }
  std::optional<SteadyClock::time_point> deadline;
  if (opts_.Timeout.count() > 0) deadline = SteadyClock::now() + opts_.Timeout;
  int maxRedirects = opts_.MaxRedirects > 0 ? opts_.MaxRedirects : 10;

  HTTPRequest cur = req;
  std::vector<HTTPRequest> via;
  for (;;) {
    std::string next;
    auto resp = DoHop(ctx, cur, deadline, next);
    if (!resp) return urlError(cur.URL, resp.error());
    if (next.empty()) return resp;

    HTTPRequest n;
    n.URL = next;
    n.MaxResponseBody = cur.MaxResponseBody;
    n.TolerateBodyError = cur.TolerateBodyError;
    n.Header = cur.Header;
    int code = resp->StatusCode;
    n.Method = cur.Method;
    bool keepBody = code == 307 || code == 308;
    if ((code == 303 && cur.Method != "HEAD") ||
        ((code == 301 || code == 302) && cur.Method == "POST")) {
      n.Method = "GET";
    }
    if (keepBody) {
      n.Body = cur.Body;
    } else {
      std::erase_if(n.Header, [](const auto& kv) {
        return EqualFoldASCII(kv.first, "Content-Type") ||
               EqualFoldASCII(kv.first, "Content-Length");
      });
    }
    auto from = ParseURL(cur.URL);
    auto to = ParseURL(next);
    if (!to) return urlError(next, to.error());
    if (!from || !EqualFoldASCII(from->host, to->host)) {
      std::erase_if(n.Header, [](const auto& kv) {
        return EqualFoldASCII(kv.first, "Authorization") ||
               EqualFoldASCII(kv.first, "Www-Authenticate") || EqualFoldASCII(kv.first, "Cookie") ||
               EqualFoldASCII(kv.first, "Cookie2");
      });
    }
    via.push_back(std::move(cur));
    if (opts_.CheckRedirect) {
      Status ok = opts_.CheckRedirect(n, via);
      if (!ok) {
        if (ok.error().Is(ErrUseLastResponse)) return resp;
        return urlError(n.URL, ok.error());
      }
    }
    if (static_cast<int>(via.size()) >= maxRedirects) {
      return urlError(n.URL, errors::Errorf("stopped after %d redirects", maxRedirects));
    }
    cur = std::move(n);
  }
}

HTTPClient& DefaultHTTPClient() {
  static HTTPClient* client = new HTTPClient();
  return *client;
}

}  // namespace platform
