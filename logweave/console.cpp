#include "logweave/console.h"

#include <mutex>
#include <vector>

#include "platform/format.h"
#include "platform/utf8.h"

namespace logweave {
namespace {

std::mutex& ConsoleMutex() {
  static std::mutex mu;
  return mu;
}

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kMagenta = "\x1b[35m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kGray = "\x1b[90m";

void SkipWs(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Read4(std::string_view s, size_t i, char32_t* cp) {
  if (i + 4 > s.size()) return false;
  char32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = Hex(s[i + k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<char32_t>(h);
  }
  *cp = v;
  return true;
}

// Reads a JSON string starting at s[i] == '"'; i ends after the closing
// quote.
bool ReadString(std::string_view s, size_t& i, std::string* out) {
  ++i;
  while (i < s.size()) {
    // The run up to the next quote or escape goes in at once.
    size_t run = i;
    while (run < s.size() && s[run] != '"' && s[run] != '\\') ++run;
    out->append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *out += e;
        break;
      case 'b':
        *out += '\b';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'u': {
        char32_t cp;
        if (!Read4(s, i, &cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          char32_t lo;
          if (Read4(s, i + 2, &lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        *out += platform::EncodeRune(cp);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// Skips one JSON value starting at s[i]; false on malformed text.
bool SkipValue(std::string_view s, size_t& i) {
  SkipWs(s, i);
  if (i >= s.size()) return false;
  if (s[i] == '"') {
    std::string scratch;
    return ReadString(s, i, &scratch);
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        std::string scratch;
        if (!ReadString(s, i, &scratch)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  size_t start = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n' &&
         s[i] != '\r' && s[i] != '\t')
    ++i;
  return i > start;
}

const char* LevelTag(std::string_view level, const char** color) {
  if (level == "trace") {
    *color = kMagenta;
    return "TRC";
  }
  if (level == "debug") {
    *color = kYellow;
    return "DBG";
  }
  if (level == "info") {
    *color = kGreen;
    return "INF";
  }
  if (level == "warn") {
    *color = kRed;
    return "WRN";
  }
  if (level == "error") {
    *color = kRed;
    return "ERR";
  }
  *color = kRed;
  return "???";
}

bool Skipped(std::string_view key) {
  return key == "time" || key == "level" || key == "stack" || key == "caller" ||
         key == "callerfunc" || key == "goid" || key == "message" || key == "msg" || key == "_msg";
}

// Keys print as they are unless they would break the line.
std::string ConsoleKey(std::string_view k) {
  for (unsigned char c : k) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '=') return platform::Quote(k);
  }
  return std::string(k);
}

}  // namespace

bool ParseRecordMembers(std::string_view s, std::vector<RecordMember>* out) {
  if (out->capacity() < 16) out->reserve(16);  // a record's usual members, at once
  size_t i = 0;
  SkipWs(s, i);
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  SkipWs(s, i);
  if (i < s.size() && s[i] == '}') return true;
  while (i < s.size()) {
    SkipWs(s, i);
    if (i >= s.size() || s[i] != '"') return false;
    RecordMember m;
    if (!ReadString(s, i, &m.key)) return false;
    SkipWs(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    SkipWs(s, i);
    size_t start = i;
    if (i < s.size() && s[i] == '"') {
      m.isString = true;
      if (!ReadString(s, i, &m.text)) return false;
    } else if (!SkipValue(s, i)) {
      return false;
    }
    m.raw = s.substr(start, i - start);
    out->push_back(std::move(m));
    SkipWs(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') return true;
    return false;
  }
  return false;
}

ConsoleWriter::ConsoleWriter(std::shared_ptr<Writer> out, bool color)
    : out_(std::move(out)), color_(color) {
  discard_ = dynamic_cast<DiscardWriter*>(out_.get()) != nullptr;
}

std::string ConsoleWriter::Format(std::string_view rec, bool color) {
  std::vector<RecordMember> members;
  if (!ParseRecordMembers(rec, &members)) {
    // Not a record: print it as it is, on its own line.
    std::string line(rec);
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
  }
  std::string time, level, message, stack;
  for (const auto& m : members) {
    std::string v = m.isString ? m.text : std::string(m.raw);
    if (m.key == "time")
      time = v;
    else if (m.key == "level")
      level = v;
    else if (m.key == "message" || m.key == "msg" || m.key == "_msg")
      message = v;
    else if (m.key == "stack")
      stack = v;
  }
  const char* levelColor;
  const char* tag = LevelTag(level, &levelColor);
  std::string b;
  b.reserve(rec.size() + 64);
  if (color) {
    b += kGray;
    b += time;
    b += kReset;
    b += ' ';
    b += levelColor;
    b += tag;
    b += kReset;
    b += ' ';
    b += kCyan;
    b += '>';
    b += kReset;
  } else {
    b += time;
    b += ' ';
    b += tag;
    b += " >";
  }
  for (const auto& m : members) {
    if (Skipped(m.key)) continue;
    std::string value = m.isString ? platform::Quote(m.text) : std::string(m.raw);
    std::string key = ConsoleKey(m.key);
    b += ' ';
    if (!color) {
      b += key;
      b += '=';
      b += value;
    } else if (m.key == "error") {
      b += kRed;
      b += key;
      b += '=';
      b += value;
      b += kReset;
    } else {
      b += kCyan;
      b += key;
      b += '=';
      b += kGray;
      b += value;
      b += kReset;
    }
  }
  b += ' ';
  b += message;
  b += '\n';
  if (!stack.empty()) {
    b += stack;
    if (stack.back() != '\n') b += '\n';
  }
  return b;
}

platform::Result<size_t> ConsoleWriter::Write(std::string_view rec) {
  // Formatting for a writer that throws everything away is wasted work.
  if (discard_) return rec.size();
  std::string line = Format(rec, color_);
  std::lock_guard g(ConsoleMutex());
  auto r = out_->Write(line);
  if (!r) return platform::Fail(r.error());
  return rec.size();
}

void ConsoleWriter::Interrupt() {
  if (auto* i = dynamic_cast<Interrupter*>(out_.get())) i->Interrupt();
}

platform::Status ConsoleWriter::Close() {
  if (auto* c = dynamic_cast<Closer*>(out_.get())) return c->Close();
  return platform::Ok();
}

}  // namespace logweave
