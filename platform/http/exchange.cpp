#include "platform/http/exchange.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/ascii.h"
#include "platform/http/http_error.h"
#include "platform/json.h"
#include "platform/net.h"

namespace platform::http {
namespace {

constexpr size_t kStreamThreshold = 32 * 1024;
constexpr size_t kMaxFormBody = 10 << 20;

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// "Date" value of the current second, formatted once per second per thread.
std::string_view DateNow() {
  thread_local std::time_t last = 0;
  thread_local char buf[40];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return buf;
}

bool NoBodyStatus(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

// Header values never carry line breaks into the head.
void AppendValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c != '\r' && c != '\n') out += c;
  }
}

class MemoryBody : public BodyReader {
 public:
  explicit MemoryBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - off_);
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

}  // namespace

std::shared_ptr<BodyReader> StringBody(std::string body) {
  return std::make_shared<MemoryBody>(std::move(body));
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string HostOf(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (hp) return hp->first;
  return std::string(hostport);
}

// --- Request ---

Request::Request(const RequestHead& head, std::shared_ptr<BodyReader> body,
                 std::string remoteAddr, bool tls)
    : head_(&head), body_(std::move(body)), remote_(std::move(remoteAddr)), tls_(tls) {
  if (!body_) body_ = StringBody({});
  target_ = std::string_view(head.target().data(), head.target().size());
  size_t q = target_.find('?');
  path_ = target_.substr(0, q);
  if (q != std::string_view::npos) query_ = target_.substr(q + 1);
}

std::string_view Request::Method() const {
  auto m = head_->method_string();
  return std::string_view(m.data(), m.size());
}

std::optional<std::string> Request::QueryParam(std::string_view name) const {
  std::string_view q = query_;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    if (!k || *k != name) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (v) return v;
  }
  return std::nullopt;
}

std::string_view Request::Header(std::string_view name) const {
  auto it = head_->find(boost::beast::string_view(name.data(), name.size()));
  if (it == head_->end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto range = head_->equal_range(boost::beast::http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      size_t semi = v.find(';');
      std::string_view part = v.substr(0, semi);
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
      }
      return std::string(val);
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> Request::ContentLength() const {
  std::string_view v = Header("Content-Length");
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

Result<std::string> Request::ReadAll(size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body_->Read(std::span<char>(buf, sizeof(buf)));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Fail(ErrBodyTooLarge());
    out.append(buf, *n);
  }
}

// --- Response ---

class Response::RawWriter : public Writer {
 public:
  explicit RawWriter(Response& r) : r_(r) {}
  Status Write(std::string_view data) override { return r_.RawWrite(data); }

 private:
  Response& r_;
};

Response::Response(Transport transport, bool head, unsigned version, bool keepAlive)
    : transport_(std::move(transport)),
      head_(head),
      version_(version),
      keepAlive_(keepAlive),
      raw_(std::make_unique<RawWriter>(*this)),
      writer_(raw_.get()) {}

Response::~Response() = default;

void Response::WriteHeader(int code) {
  if (committed_) return;
  status_ = code;
  committed_ = true;
}

Status Response::Write(std::string_view data) {
  if (!committed_) WriteHeader(200);
  return writer_->Write(data);
}

Writer* Response::SwapWriter(Writer* w) {
  Writer* old = writer_;
  writer_ = w ? w : raw_.get();
  return old;
}

Status Response::RawWrite(std::string_view data) {
  if (!committed_) WriteHeader(200);
  size_ += static_cast<int64_t>(data.size());
  if (head_ || NoBodyStatus(status_)) return Ok();
  if (!headSent_) {
    buf_.append(data);
    if (buf_.size() < kStreamThreshold) return Ok();
    return Flush();
  }
  return SendRaw(data);
}

Status Response::SendRaw(std::string_view data) {
  if (data.empty()) return Ok();
  if (declared_) {
    uint64_t room = *declared_ > static_cast<uint64_t>(sentBody_)
                        ? *declared_ - static_cast<uint64_t>(sentBody_)
                        : 0;
    if (data.size() > room) {
      data = data.substr(0, room);
      keepAlive_ = false;
    }
  }
  sentBody_ += static_cast<int64_t>(data.size());
  if (broken_) return Fail(errors::New("http: connection to the client is broken"));
  Status st;
  if (chunked_) {
    char len[24];
    int n = std::snprintf(len, sizeof(len), "%zx\r\n", data.size());
    std::string frame;
    frame.reserve(data.size() + static_cast<size_t>(n) + 2);
    frame.append(len, static_cast<size_t>(n));
    frame.append(data);
    frame.append("\r\n");
    st = transport_(frame);
  } else if (!data.empty()) {
    st = transport_(data);
  }
  if (!st) broken_ = true;
  return st;
}

Status Response::Flush() {
  if (!committed_) WriteHeader(200);
  if (!headSent_) {
    if (auto st = SendHead(false); !st) return st;
  }
  std::string pending = std::move(buf_);
  buf_.clear();
  return SendRaw(pending);
}

Status Response::SendHead(bool final) {
  headSent_ = true;
  bool noBody = NoBodyStatus(status_);
  std::string out;
  out.reserve(256 + buf_.size());
  out.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char code[8];
  std::snprintf(code, sizeof(code), "%03d ", status_ % 1000);
  out.append(code);
  out.append(StatusText(status_));
  out.append("\r\n");

  // Framing: a declared length, the buffered length, chunks, or the end of
  // the connection.
  std::string_view cl = [&] {
    auto it = header_.find(boost::beast::http::field::content_length);
    return it == header_.end() ? std::string_view()
                               : std::string_view(it->value().data(), it->value().size());
  }();
  header_.erase(boost::beast::http::field::transfer_encoding);
  header_.erase(boost::beast::http::field::connection);
  std::string length;
  if (noBody) {
    header_.erase(boost::beast::http::field::content_length);
  } else if (!cl.empty()) {
    uint64_t n = 0;
    bool ok = true;
    for (char c : cl) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok) {
      declared_ = n;
    } else {
      header_.erase(boost::beast::http::field::content_length);
    }
  }
  if (!noBody && !declared_) {
    if (final) {
      length = std::to_string(size_);
    } else if (version_ >= 11) {
      chunked_ = !head_;
    } else {
      keepAlive_ = false;
    }
  }

  for (const auto& f : header_) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    out.append(name);
    out.append(": ");
    AppendValue(out, value);
    out.append("\r\n");
    headerBytes_ += static_cast<int64_t>(value.size());
  }
  if (!length.empty()) {
    out.append("Content-Length: ").append(length).append("\r\n");
    headerBytes_ += static_cast<int64_t>(length.size());
  }
  if (chunked_) {
    out.append("Transfer-Encoding: chunked\r\n");
    headerBytes_ += 7;
  }
  if (header_.find(boost::beast::http::field::date) == header_.end()) {
    std::string_view d = DateNow();
    out.append("Date: ").append(d).append("\r\n");
    headerBytes_ += static_cast<int64_t>(d.size());
  }
  if (!keepAlive_) {
    out.append("Connection: close\r\n");
  } else if (version_ == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (final && !buf_.empty()) {
    // The whole answer in one write.
    sentBody_ += static_cast<int64_t>(buf_.size());
    if (declared_ && static_cast<uint64_t>(buf_.size()) != *declared_) {
      if (static_cast<uint64_t>(buf_.size()) > *declared_) buf_.resize(*declared_);
      sentBody_ = static_cast<int64_t>(buf_.size());
      keepAlive_ = false;
    }
    out.append(buf_);
    buf_.clear();
  }
  Status st = transport_(out);
  if (!st) broken_ = true;
  return st;
}

Status Response::Finish() {
  if (finished_) return Ok();
  finished_ = true;
  if (!committed_) WriteHeader(200);
  if (!headSent_) {
    return SendHead(true);
  }
  if (!buf_.empty()) {
    if (auto st = Flush(); !st) return st;
  }
  if (chunked_) {
    Status st = broken_ ? Fail(errors::New("http: connection to the client is broken"))
                        : transport_("0\r\n\r\n");
    if (!st) broken_ = true;
    return st;
  }
  if (declared_ && !head_ && static_cast<uint64_t>(sentBody_) != *declared_) {
    // Fewer bytes than announced: the client sees a short answer and the
    // connection ends.
    keepAlive_ = false;
  }
  return Ok();
}

// --- Exchange ---

Exchange::Exchange(Request& req, Response& res, Ctx ctx)
    : req_(&req), res_(&res), ctx_(std::move(ctx)) {}

std::string_view Exchange::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

const std::string& Exchange::RealIP() {
  if (!realIP_) {
    if (ipExtractor_ && *ipExtractor_) {
      realIP_ = (*ipExtractor_)(*this);
    } else {
      realIP_ = HostOf(req_->RemoteAddr());
    }
  }
  return *realIP_;
}

void Exchange::Set(std::string_view key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(value));
}

const std::any* Exchange::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<std::optional<std::string>> Exchange::FormValue(std::string_view name) {
  if (!form_) {
    form_.emplace();
    std::string_view ct = req_->Header("Content-Type");
    if (HasPrefixFoldASCII(ct, "application/x-www-form-urlencoded")) {
      auto body = req_->ReadAll(kMaxFormBody);
      if (!body) return Fail(body.error());
      *form_ = ParseQuery(*body);
    }
  }
  for (const auto& [k, v] : *form_) {
    if (k == name) return std::optional<std::string>(v);
  }
  return req_->QueryParam(name);
}

Status Exchange::Blob(int code, std::string_view contentType, std::string_view body) {
  res_->Header().set(boost::beast::http::field::content_type,
                     boost::beast::string_view(contentType.data(), contentType.size()));
  res_->WriteHeader(code);
  return res_->Write(body);
}

Status Exchange::String(int code, std::string_view text) {
  return Blob(code, "text/plain; charset=UTF-8", text);
}

Status Exchange::HTML(int code, std::string_view html) {
  return Blob(code, "text/html; charset=UTF-8", html);
}

Status Exchange::JSON(int code, const nlohmann::json& v) {
  std::string out;
  if (auto st = AppendJson(out, v); !st) return st;
  out += '\n';
  return Blob(code, "application/json; charset=UTF-8", out);
}

Status Exchange::JSON(int code, const nlohmann::ordered_json& v) {
  std::string out;
  if (auto st = AppendJson(out, v); !st) return st;
  out += '\n';
  return Blob(code, "application/json; charset=UTF-8", out);
}

Status Exchange::NoContent(int code) {
  res_->WriteHeader(code);
  return Ok();
}

Status Exchange::Redirect(int code, std::string_view location) {
  res_->Header().set(boost::beast::http::field::location,
                     boost::beast::string_view(location.data(), location.size()));
  res_->WriteHeader(code);
  return Ok();
}

}  // namespace platform::http
