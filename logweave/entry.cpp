#include "logweave/entry.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "logweave/logger.h"

namespace logweave {
namespace detail {
namespace {

constexpr size_t kMaxKeptBuffer = 64 * 1024;

struct Spare {
  std::string* buf = nullptr;
  ~Spare() { delete buf; }
};
thread_local Spare tlsSpare;

}  // namespace

std::string DemangleSymbol(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

std::string* AcquireBuffer() {
  std::string* b = tlsSpare.buf;
  if (b) {
    tlsSpare.buf = nullptr;
    b->clear();
    return b;
  }
  b = new std::string();
  b->reserve(512);
  return b;
}

void ReleaseBuffer(std::string* buf) {
  if (tlsSpare.buf == nullptr && buf->capacity() <= kMaxKeptBuffer) {
    tlsSpare.buf = buf;
    return;
  }
  delete buf;
}

std::string TypeName(const std::type_info& t) { return DemangleSymbol(t.name()); }

void AppendDouble(std::string& out, double v) {
  if (!platform::AppendJsonDouble(out, v)) {
    out += '"';
    out += platform::FormatJsonNumber(v);
    out += '"';
  }
}

void AppendFloat(std::string& out, float v) {
  if (!platform::AppendJsonFloat(out, v)) {
    out += '"';
    out += platform::FormatJsonNumber(static_cast<double>(v));
    out += '"';
  }
}

void AppendHuman(std::string& out, std::chrono::nanoseconds d) {
  AppendStr(out, platform::FormatDuration(d));
}

void AppendError(std::string& out, const platform::Error& e) { AppendStr(out, e.Message()); }

}  // namespace detail

namespace {

// The checkout root, from this file's own path, to spell source paths of
// functions relative to it ("kitbag/secret").
std::string_view SourceRoot() {
  static const std::string root = [] {
    std::string f = __FILE__;
    const std::string self = "logweave/entry.cpp";
    if (f.size() >= self.size() && f.compare(f.size() - self.size(), self.size(), self) == 0)
      return f.substr(0, f.size() - self.size());
    return std::string();
  }();
  return root;
}

// "ns::Class::Method" from a compiler signature such as
// "void ns::Class::Method(int) const [with T = int]".
std::string FunctionName(std::string_view sig) {
  if (size_t w = sig.find(" [with "); w != std::string_view::npos) sig = sig.substr(0, w);
  // Drop the parameter list: the parenthesis matching the last ")".
  size_t close = sig.rfind(')');
  if (close != std::string_view::npos &&
      sig.find_first_not_of(" const&volatile", close + 1) == std::string_view::npos) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (sig[i] == ')') ++depth;
      if (sig[i] == '(' && --depth == 0) {
        sig = sig.substr(0, i);
        break;
      }
    }
  }
  // Drop the return type: text before the last blank outside <...>.
  int angle = 0;
  for (size_t i = sig.size(); i-- > 0;) {
    char c = sig[i];
    if (c == '>') ++angle;
    if (c == '<') --angle;
    if (c == ' ' && angle == 0) {
      sig = sig.substr(i + 1);
      break;
    }
  }
  return std::string(sig);
}

// The short-name rule: trailing "/" removed, then the part after the last
// "/"; "." for an empty name, "/" for a name made only of "/".
std::string ShortName(std::string name) {
  if (name.empty()) return ".";
  size_t end = name.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  name.resize(end + 1);
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

LogEntry::LogEntry(LogEntry&& o) noexcept
    : logger_(o.logger_), chain_(std::move(o.chain_)), buf_(o.buf_), level_(o.level_) {
  o.buf_ = nullptr;
}

LogEntry& LogEntry::operator=(LogEntry&& o) noexcept {
  if (this != &o) {
    Release();
    logger_ = o.logger_;
    chain_ = std::move(o.chain_);
    buf_ = o.buf_;
    level_ = o.level_;
    o.buf_ = nullptr;
  }
  return *this;
}

LogEntry::~LogEntry() { Release(); }

void LogEntry::Release() {
  if (buf_) {
    detail::ReleaseBuffer(buf_);
    buf_ = nullptr;
  }
  chain_.reset();
}

void LogEntry::Write() {
  if (!buf_) return;
  buf_->append("}\n", 2);
  logger_->WriteEntry(chain_.get(), level_, *buf_);
  Release();
}

LogEntry& LogEntry::Hex(std::string_view key, std::span<const uint8_t> b) {
  if (!buf_ || b.empty()) return *this;
  static constexpr char kHex[] = "0123456789abcdef";
  detail::AppendKey(*buf_, key);
  *buf_ += '"';
  for (uint8_t c : b) {
    *buf_ += kHex[c >> 4];
    *buf_ += kHex[c & 15];
  }
  *buf_ += '"';
  return *this;
}

void LogEntry::AppendFuncName(std::string_view key, std::string name, bool shortName) {
  if (name.empty()) return;
  detail::AppendKey(*buf_, key);
  detail::AppendStr(*buf_, shortName ? ShortName(std::move(name)) : name);
}

LogEntry& LogEntry::Func(bool shortName, std::source_location loc) {
  if (!buf_) return *this;
  std::string fn = FunctionName(loc.function_name());
  if (fn.empty()) return *this;
  std::string_view file = loc.file_name();
  std::string_view root = SourceRoot();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  if (size_t dot = file.rfind('.');
      dot != std::string_view::npos && file.find('/', dot) == std::string_view::npos)
    file = file.substr(0, dot);
  AppendFuncName("func", std::string(file) + "." + fn, shortName);
  return *this;
}

LogEntry& LogEntry::FromFunc(bool shortName) {
  if (!buf_) return *this;
  void* frames[8];
  int n = backtrace(frames, 8);
  // Find this function's own frame (instrumented builds may add frames
  // above it), then step two callers up.
  int self = 0;
  for (int i = 0; i < n; ++i) {
    Dl_info info;
    if (dladdr(static_cast<char*>(frames[i]) - 1, &info) != 0 && info.dli_sname &&
        std::strstr(info.dli_sname, "8LogEntry8FromFunc") != nullptr) {
      self = i;
      break;
    }
  }
  if (self + 2 >= n) return *this;
  Dl_info info;
  // A return address points just after the call; step back into it.
  void* pc = static_cast<char*>(frames[self + 2]) - 1;
  if (dladdr(pc, &info) == 0 || info.dli_sname == nullptr) return *this;
  AppendFuncName("fromFunc", FunctionName(detail::DemangleSymbol(info.dli_sname)), shortName);
  return *this;
}

LogEntry& LogEntry::Stack() {
  if (!buf_) return *this;
  // 10000 bytes, doubled up to four times: at most 160000 bytes of trace.
  constexpr size_t kMaxTrace = 10000 << 4;
  void* frames[256];
  int n = backtrace(frames, 256);
  std::string trace;
  for (int i = 1; i < n && trace.size() < kMaxTrace; ++i) {
    Dl_info info;
    void* pc = static_cast<char*>(frames[i]) - 1;
    bool found = dladdr(pc, &info) != 0;
    std::string name =
        found && info.dli_sname ? detail::DemangleSymbol(info.dli_sname) : std::string("?");
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", frames[i]);
    trace += name;
    trace += "\n\t";
    trace += found && info.dli_fname ? info.dli_fname : "?";
    trace += " ";
    trace += addr;
    trace += '\n';
  }
  if (trace.size() > kMaxTrace) trace.resize(kMaxTrace);
  detail::AppendKey(*buf_, "stack");
  detail::AppendStr(*buf_, trace);
  return *this;
}

LogEntry& LogEntry::Latm(Clock::time_point start) {
  if (!buf_ || start == Clock::time_point{}) return *this;
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return Int("latencyMilli", d.count());
}

LogEntry& LogEntry::Lats(Clock::time_point start) {
  if (!buf_ || start == Clock::time_point{}) return *this;
  auto ns = std::chrono::duration_cast<Nanos>(Clock::now() - start).count();
  detail::AppendKey(*buf_, "latencySec");
  detail::AppendDouble(
      *buf_, static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9);
  return *this;
}

LogEntry& LogEntry::Lath(Clock::time_point start) {
  if (!buf_ || start == Clock::time_point{}) return *this;
  detail::AppendKey(*buf_, "latencyHuman");
  detail::AppendHuman(*buf_, std::chrono::duration_cast<Nanos>(Clock::now() - start));
  return *this;
}

LogEntry& LogEntry::Latmh(Clock::time_point start) {
  if (!buf_ || start == Clock::time_point{}) return *this;
  auto d = std::chrono::duration_cast<Nanos>(Clock::now() - start);
  Int("latencyMilli", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  detail::AppendKey(*buf_, "latencyHuman");
  detail::AppendHuman(*buf_, d);
  return *this;
}

LogEntry& LogEntry::Latsh(Clock::time_point start) {
  if (!buf_ || start == Clock::time_point{}) return *this;
  auto ns = std::chrono::duration_cast<Nanos>(Clock::now() - start).count();
  detail::AppendKey(*buf_, "latencySec");
  detail::AppendDouble(
      *buf_, static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9);
  detail::AppendKey(*buf_, "latencyHuman");
  detail::AppendHuman(*buf_, Nanos(ns));
  return *this;
}

}  // namespace logweave
