#include "logweave/w3c.h"

#include <chrono>

namespace logweave {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Where the data-line fields after date and time come from: the member
// key, the key used when the first is absent or empty, and the encoding.
// x-comment, composed by w3cComment, follows them.
struct FieldSource {
  std::string_view first, second;
  bool quoted = false;
};
constexpr FieldSource kDataFields[] = {
    {"clientIp", {}},
    {"username", {}},
    {"serverIp", {}},
    {"serverPort", {}},
    {"method", {}},
    {"path", "relPath"},
    {"queryString", "relTargetPath"},
    {"statusCode", "status"},
    {"srvToCliBytes", {}},
    {"cliToSrvBytes", {}},
    {"latencyMillisec", {}},
    {"userAgent", {}, true},
    {"nodeId", {}},
    {"sessionId", "sessionID"},
    {"protocol", {}},
    {"service", {}},
    {"latencyHuman", {}, true},
};

bool NotMember(std::string_view key) {
  return key == "time" || key == "level" || key == "caller" || key == "callerfunc" ||
         key == "goid" || key == "stack";
}

bool IsMessageKey(std::string_view key) {
  return key == "message" || key == "msg" || key == "_msg";
}

std::string_view ValueText(const RecordMember& m) {
  return m.isString ? std::string_view(m.text) : m.raw;
}

// The value of the last member named key; empty when there is none.
std::string_view Last(const W3CRecord& r, std::string_view key) {
  for (auto it = r.members.rbegin(); it != r.members.rend(); ++it) {
    if (it->key == key) return ValueText(*it);
  }
  return {};
}

// The first key's value when it is not empty, else the second key's.
std::string_view Either(const W3CRecord& r, std::string_view first, std::string_view second) {
  std::string_view v = Last(r, first);
  return v.empty() ? Last(r, second) : v;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendPlain(std::string& out, std::string_view v) {
  if (v.empty()) {
    out += '-';
    return;
  }
  for (size_t i = 0; i < v.size();) {
    size_t run = i;
    while (run < v.size() && Unreserved(static_cast<unsigned char>(v[run]))) ++run;
    out.append(v.data() + i, run - i);
    if (run == v.size()) break;
    unsigned char c = static_cast<unsigned char>(v[run]);
    if (c == ' ') {
      out += '+';
    } else if (c == '/') {
      // Percent-encoded as %2F, then restored: the net effect is "/".
      out += '/';
    } else {
      const char esc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
      out.append(esc, 3);
    }
    i = run + 1;
  }
}

void AppendQuoted(std::string& out, std::string_view v) {
  if (v.empty()) {
    out += '-';
    return;
  }
  std::string scratch;
  std::string_view e = w3cControlEscape(v, scratch);
  out += '"';
  for (char c : e) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendEscaped(std::string& out, std::string_view v) {
  std::string scratch;
  out += w3cControlEscape(v, scratch);
}

void AppendClock(std::string& out, SysTime t) {
  size_t at = out.size();
  AppendRecordTime(out, t, false);
  out.resize(at + 19);  // without the milliseconds
}

}  // namespace

bool ParseW3CRecord(std::string_view rec, W3CRecord* out) {
  out->level.clear();
  out->message.clear();
  out->members.clear();
  if (!ParseRecordMembers(rec, &out->members)) return false;
  bool hasTime = false, hasLevel = false;
  const RecordMember* messages[3] = {};  // "message", "msg", "_msg"
  for (const auto& m : out->members) {
    if (m.key == "time") {
      hasTime = true;
    } else if (m.key == "level") {
      hasLevel = true;
      out->level = ValueText(m);
    } else if (m.key == "message") {
      messages[0] = &m;
    } else if (m.key == "msg") {
      messages[1] = &m;
    } else if (m.key == "_msg") {
      messages[2] = &m;
    }
  }
  if (!hasTime) return false;
  if (!hasLevel) out->level = "????";
  for (const RecordMember* m : messages) {
    if (m && !ValueText(*m).empty()) {
      out->message = ValueText(*m);
      break;
    }
  }
  std::erase_if(out->members,
                [](const RecordMember& m) { return NotMember(m.key) || IsMessageKey(m.key); });
  return true;
}

std::string W3CClock(SysTime t) {
  std::string s;
  AppendClock(s, t);
  return s;
}

std::string_view w3cControlEscape(std::string_view s, std::string& scratch) {
  size_t first = 0;
  while (first < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[first]);
    if (c < 32 || c == 127) break;
    ++first;
  }
  if (first == s.size()) return s;
  scratch.clear();
  scratch.reserve(s.size() + 8);
  scratch.append(s.substr(0, first));
  for (size_t i = first; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      scratch += "\\r";
    } else if (c == '\n') {
      scratch += "\\n";
    } else if (c == '\t') {
      scratch += "\\t";
    } else if (c < 32 || c == 127) {
      scratch += "\\x";
      scratch += kHexLower[c >> 4];
      scratch += kHexLower[c & 15];
    } else {
      scratch += static_cast<char>(c);
    }
  }
  return scratch;
}

std::string w3cFieldOrDash(std::string_view v) {
  std::string out;
  AppendPlain(out, v);
  return out;
}

std::string w3cString(std::string_view v) {
  std::string out;
  AppendQuoted(out, v);
  return out;
}

std::string w3cComment(const W3CRecord& r) {
  std::string base(Last(r, "comment"));
  if (base.empty()) {
    std::string_view fn = Last(r, "fn"), tag = Last(r, "tag");
    if (!fn.empty() && !tag.empty()) {
      base.append(fn).append("/").append(tag);
    } else if (!fn.empty()) {
      base = fn;
    } else {
      base = tag;
    }
  }
  std::string_view err = Last(r, "error");
  if (err.empty() || base.find(err) != std::string::npos) return base;
  if (base.empty()) return std::string(err);
  base.append(": ").append(err);
  return base;
}

void AppendW3CLine(std::string& out, const W3CRecord& r, SysTime now) {
  if (!r.message.empty()) {
    out += "# ";
    AppendClock(out, now);
    out += ' ';
    out += r.level;
    out += ' ';
    if (!r.members.empty()) {
      out += '{';
      const size_t open = out.size();
      for (const RecordMember& m : r.members) {
        AppendEscaped(out, m.key);
        out += ':';
        if (m.isString) {
          out += '"';
          AppendEscaped(out, m.text);
          out += '"';
        } else {
          AppendEscaped(out, m.raw);
        }
        out += ' ';
      }
      // The block between the braces is trimmed (escaping left no other
      // white space than blanks).
      size_t lead = open;
      while (lead < out.size() && out[lead] == ' ') ++lead;
      out.erase(open, lead - open);
      while (out.size() > open && out.back() == ' ') out.pop_back();
      out += "} ";
    }
    out += "> ";
    AppendEscaped(out, r.message);
    out += "\r\n";
    return;
  }
  AppendClock(out, now);
  for (const FieldSource& f : kDataFields) {
    out += ' ';
    std::string_view v = f.second.empty() ? Last(r, f.first) : Either(r, f.first, f.second);
    if (f.quoted) {
      AppendQuoted(out, v);
    } else {
      AppendPlain(out, v);
    }
  }
  out += ' ';
  AppendQuoted(out, w3cComment(r));
  out += "\r\n";
}

platform::Result<size_t> w3cFormatter(Writer& out, const W3CRecord& r, SysTime now) {
  std::string line;
  AppendW3CLine(line, r, now);
  return out.Write(line);
}

std::function<std::string()> W3CHeader(std::string loggerName) {
  return [name = std::move(loggerName)] {
    std::string h;
    h.reserve(256);
    h += '#';
    h += name;
    h += "\r\n#Version: 1.0\r\n#Date: ";
    AppendClock(h, std::chrono::system_clock::now());
    h += "\r\n#Fields: ";
    h += kW3CFields;
    h += "\r\n";
    return h;
  };
}

platform::Result<size_t> W3CWriter::Write(std::string_view rec) {
  if (!ParseW3CRecord(rec, &rec_)) {
    auto r = out_->Write(rec);
    if (!r) return platform::Fail(r.error());
    return rec.size();
  }
  line_.clear();
  AppendW3CLine(line_, rec_, std::chrono::system_clock::now());
  auto r = out_->Write(line_);
  if (!r) return platform::Fail(r.error());
  return rec.size();
}

platform::Status W3CWriter::Close() {
  if (auto* c = dynamic_cast<Closer*>(out_.get())) return c->Close();
  return platform::Ok();
}

void W3CWriter::Interrupt() {
  if (auto* i = dynamic_cast<Interrupter*>(out_.get())) i->Interrupt();
}

}  // namespace logweave
