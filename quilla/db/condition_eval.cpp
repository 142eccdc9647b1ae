#include "quilla/db/condition_eval.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "platform/jsonpath.h"
#include "platform/utf8.h"
#include "quilla/compare.h"
#include "quilla/query_builder_impl.h"

namespace quilla::db {

// ---------------------------------------------------------------------------
// The neutral full-text analyzer and the search-expression matcher.

namespace {

constexpr size_t kMaxTermBytes = 256;
constexpr int64_t kListPositionGap = 100;
constexpr int kMaxFuzzyDistance = 2;

locale_t ctypeLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// ASCII folding of the Latin letters most texts carry.
const char* const kLatin1Fold[64] = {
    "A", "A", "A", "A", "A", "A", "AE", "C",     "E", "E", "E", "E", "I", "I", "I",  "I",
    "D", "N", "O", "O", "O", "O", "O",  nullptr, "O", "U", "U", "U", "U", "Y", "TH", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c",     "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  nullptr, "o", "u", "u", "u", "u", "y", "th", "y"};
const char* const kLatinExtAFold[128] = {
    "A", "a", "A",  "a",  "A", "a", "C", "c", "C", "c",  "C", "c", "C", "c", "D", "d",
    "D", "d", "E",  "e",  "E", "e", "E", "e", "E", "e",  "E", "e", "G", "g", "G", "g",
    "G", "g", "G",  "g",  "H", "h", "H", "h", "I", "i",  "I", "i", "I", "i", "I", "i",
    "I", "i", "IJ", "ij", "J", "j", "K", "k", "q", "L",  "l", "L", "l", "L", "l", "L",
    "l", "L", "l",  "N",  "n", "N", "n", "N", "n", "'n", "N", "n", "O", "o", "O", "o",
    "O", "o", "OE", "oe", "R", "r", "R", "r", "R", "r",  "S", "s", "S", "s", "S", "s",
    "S", "s", "T",  "t",  "T", "t", "T", "t", "U", "u",  "U", "u", "U", "u", "U", "u",
    "U", "u", "U",  "u",  "W", "w", "Y", "y", "Y", "Z",  "z", "Z", "z", "Z", "z", "s"};

const char* foldRune(char32_t r) {
  if (r >= 0xC0 && r <= 0xFF) return kLatin1Fold[r - 0xC0];
  if (r >= 0x100 && r <= 0x17F) return kLatinExtAFold[r - 0x100];
  return nullptr;
}

bool isExtend(char32_t r) {
  return (r >= 0x300 && r <= 0x36F) || (r >= 0x1AB0 && r <= 0x1AFF) ||
         (r >= 0x1DC0 && r <= 0x1DFF) || (r >= 0x20D0 && r <= 0x20FF) ||
         (r >= 0xFE20 && r <= 0xFE2F) || r == 0x200D;
}

// Characters that form a word by themselves.
bool isIdeographic(char32_t r) {
  return (r >= 0x3040 && r <= 0x309F) || (r >= 0x3400 && r <= 0x4DBF) ||
         (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0x20000 && r <= 0x2FA1F);
}

enum class CharKind { kOther, kLetter, kDigit, kJoiner, kExtend, kIdeo };

CharKind kindOf(char32_t r) {
  if (r < 0x80) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z')) return CharKind::kLetter;
    if (r >= '0' && r <= '9') return CharKind::kDigit;
    if (r == '_') return CharKind::kJoiner;
    return CharKind::kOther;
  }
  if (isExtend(r)) return CharKind::kExtend;
  if (isIdeographic(r)) return CharKind::kIdeo;
  locale_t loc = ctypeLocale();
  if (loc != static_cast<locale_t>(nullptr)) {
    if (iswdigit_l(static_cast<wint_t>(r), loc)) return CharKind::kDigit;
    if (iswalnum_l(static_cast<wint_t>(r), loc)) return CharKind::kLetter;
    return CharKind::kOther;
  }
  return CharKind::kLetter;
}

// Punctuation that joins two letters (MidLetter/MidNumLet) or two digits
// (MidNum/MidNumLet) into one word.
bool joinsLetters(char32_t r) {
  return r == '\'' || r == '.' || r == ':' || r == 0x2019 || r == 0xB7;
}
bool joinsDigits(char32_t r) {
  return r == '.' || r == ',' || r == ';' || r == '\'' || r == 0x2019;
}

struct Token {
  std::string term;
  int64_t position = 0;
};

using Positions = std::unordered_map<std::string, std::vector<int64_t>>;

bool acceptableTerm(std::string_view t) {
  return !t.empty() && t.size() <= kMaxTermBytes && t.find('\x1f') == std::string_view::npos &&
         platform::ValidUTF8(t);
}

// ASCII folding, word splitting, lower-casing; positions from 1.
std::vector<Token> analyzeNeutral(std::string_view text) {
  std::vector<Token> out;
  if (text.empty()) return out;
  // Fold first, then split the folded runes.
  std::u32string runes;
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = platform::DecodeRune(text.substr(i));
    i += n ? n : 1;
    if (const char* f = foldRune(r)) {
      for (const char* p = f; *p; ++p) runes.push_back(static_cast<char32_t>(*p));
    } else {
      runes.push_back(r);
    }
  }
  int64_t pos = 0;
  auto emit = [&](size_t b, size_t e) {
    std::string word;
    for (size_t k = b; k < e; ++k) word += platform::EncodeRune(runes[k]);
    ++pos;
    std::string term = lowerText(word);
    if (acceptableTerm(term)) out.push_back(Token{std::move(term), pos});
  };
  size_t i = 0;
  while (i < runes.size()) {
    CharKind k = kindOf(runes[i]);
    if (k == CharKind::kIdeo) {
      size_t e = i + 1;
      while (e < runes.size() && kindOf(runes[e]) == CharKind::kExtend) ++e;
      emit(i, e);
      i = e;
      continue;
    }
    if (k != CharKind::kLetter && k != CharKind::kDigit && k != CharKind::kJoiner) {
      ++i;
      continue;
    }
    size_t e = i;
    CharKind last = k;
    while (e < runes.size()) {
      CharKind c = kindOf(runes[e]);
      if (c == CharKind::kLetter || c == CharKind::kDigit || c == CharKind::kJoiner) {
        last = c;
        ++e;
        continue;
      }
      if (c == CharKind::kExtend) {
        ++e;
        continue;
      }
      if (e + 1 < runes.size()) {
        CharKind next = kindOf(runes[e + 1]);
        if ((last == CharKind::kLetter && next == CharKind::kLetter && joinsLetters(runes[e])) ||
            (last == CharKind::kDigit && next == CharKind::kDigit && joinsDigits(runes[e]))) {
          e += 2;
          last = next;
          continue;
        }
      }
      break;
    }
    emit(i, e);
    i = e;
  }
  return out;
}

std::string firstNeutralTerm(std::string_view text) {
  auto toks = analyzeNeutral(text);
  return toks.empty() ? std::string() : toks.front().term;
}

// The tokens of a field value; nullopt when the value is not analyzable.
std::optional<std::vector<Token>> analyzeValue(const Any& v) {
  auto one = [](const Any& e) -> std::optional<std::string_view> {
    if (e.is_string()) return std::string_view(e.get_ref<const std::string&>());
    if (isByteString(e)) {
      const auto& b = e.get_binary();
      return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return std::nullopt;
  };
  if (auto s = one(v)) return analyzeNeutral(*s);
  if (!v.is_array()) return std::nullopt;
  std::vector<Token> out;
  bool counted = false;
  int64_t last = 0;
  for (const Any& e : v) {
    auto s = one(e);
    if (!s) continue;
    auto toks = analyzeNeutral(*s);
    int64_t base = counted ? last + kListPositionGap : 0;
    counted = true;
    if (toks.empty()) {
      last = base;
      continue;
    }
    for (auto& t : toks) {
      t.position += base;
      last = t.position;
      out.push_back(std::move(t));
    }
  }
  return out;
}

enum class ClauseKind { kTerm, kPhrase, kPrefix, kFuzzy };

struct Clause {
  ClauseKind kind = ClauseKind::kTerm;
  std::string text;
  bool negated = false;
  int distance = 0;
};

struct AnalyzedClause {
  ClauseKind kind = ClauseKind::kTerm;
  bool negated = false;
  int distance = 0;
  std::vector<std::string> terms;
  std::vector<int64_t> offsets;
};

std::vector<char32_t> decodeAll(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = platform::DecodeRune(s.substr(i));
    out.push_back(r);
    i += n ? n : 1;
  }
  return out;
}

std::string encodeRunes(const std::vector<char32_t>& r, size_t b, size_t e) {
  std::string out;
  for (size_t i = b; i < e; ++i) out += platform::EncodeRune(r[i]);
  return out;
}

// A decimal integer within 64 bits with an optional sign.
std::optional<int64_t> parseDistance(std::string_view t) {
  std::string s(t);
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

void classifyWord(const std::string& word, bool negated, std::vector<Clause>& out) {
  if (!word.empty() && word.back() == '*') {
    size_t e = word.find_last_not_of('*');
    if (e == std::string::npos) return;
    out.push_back(Clause{ClauseKind::kPrefix, word.substr(0, e + 1), negated, 0});
    return;
  }
  size_t tilde = word.rfind('~');
  if (tilde != std::string::npos) {
    std::string head = word.substr(0, tilde), tail = word.substr(tilde + 1);
    int64_t dist = 1;
    if (!tail.empty()) {
      auto d = parseDistance(tail);
      if (!d) {
        out.push_back(Clause{ClauseKind::kTerm, word, negated, 0});
        return;
      }
      dist = *d;
    }
    if (head.empty()) return;
    if (dist >= 1) {
      out.push_back(Clause{ClauseKind::kFuzzy, head, negated,
                           static_cast<int>(std::min<int64_t>(dist, kMaxFuzzyDistance))});
    } else {
      out.push_back(Clause{ClauseKind::kTerm, head, negated, 0});
    }
    return;
  }
  out.push_back(Clause{ClauseKind::kTerm, word, negated, 0});
}

std::vector<Clause> parseExpression(std::string_view expr) {
  std::vector<Clause> out;
  auto r = decodeAll(expr);
  size_t i = 0;
  bool negated = false;
  while (true) {
    while (i < r.size() && isSpaceRune(r[i])) ++i;
    if (i >= r.size()) break;
    if (r[i] == '-') {
      if (i + 1 >= r.size() || isSpaceRune(r[i + 1])) {
        ++i;
        continue;
      }
      ++i;
      negated = true;
    }
    if (r[i] == '"') {
      ++i;
      std::string phrase;
      while (i < r.size() && r[i] != '"') {
        if (r[i] == '\\' && i + 1 < r.size() && (r[i + 1] == '"' || r[i + 1] == '\\')) {
          phrase += static_cast<char>(r[i + 1]);
          i += 2;
          continue;
        }
        phrase += platform::EncodeRune(r[i]);
        ++i;
      }
      if (i < r.size()) ++i;  // the closing quote
      std::string_view trimmed = trimSpace(phrase);
      if (!trimmed.empty())
        out.push_back(Clause{ClauseKind::kPhrase, std::string(trimmed), negated, 0});
      negated = false;
      continue;
    }
    size_t b = i;
    while (i < r.size() && !isSpaceRune(r[i])) ++i;
    classifyWord(encodeRunes(r, b, i), negated, out);
    negated = false;
  }
  return out;
}

std::vector<AnalyzedClause> analyzeClauses(const std::vector<Clause>& clauses) {
  std::vector<AnalyzedClause> out;
  for (const Clause& c : clauses) {
    switch (c.kind) {
      case ClauseKind::kPhrase: {
        auto toks = analyzeNeutral(c.text);
        if (toks.empty()) break;
        AnalyzedClause a;
        a.negated = c.negated;
        if (toks.size() == 1) {
          a.kind = ClauseKind::kTerm;
          a.terms.push_back(toks[0].term);
        } else {
          a.kind = ClauseKind::kPhrase;
          for (const auto& t : toks) {
            a.terms.push_back(t.term);
            a.offsets.push_back(t.position - toks[0].position);
          }
        }
        out.push_back(std::move(a));
        break;
      }
      case ClauseKind::kPrefix:
      case ClauseKind::kFuzzy: {
        std::string term = firstNeutralTerm(c.text);
        if (term.empty()) break;
        out.push_back(AnalyzedClause{c.kind, c.negated, c.distance, {std::move(term)}, {}});
        break;
      }
      case ClauseKind::kTerm:
        for (auto& t : analyzeNeutral(c.text)) {
          out.push_back(AnalyzedClause{ClauseKind::kTerm, c.negated, 0, {std::move(t.term)}, {}});
        }
        break;
    }
  }
  return out;
}

bool phraseAt(const Positions& pos, const std::vector<std::string>& terms,
              const std::vector<int64_t>& offsets) {
  if (terms.empty() || terms.size() != offsets.size()) return false;
  auto first = pos.find(terms[0]);
  if (first == pos.end()) return false;
  for (int64_t p : first->second) {
    bool all = true;
    for (size_t j = 1; j < terms.size() && all; ++j) {
      auto it = pos.find(terms[j]);
      all = it != pos.end() &&
            std::binary_search(it->second.begin(), it->second.end(), p + offsets[j]);
    }
    if (all) return true;
  }
  return false;
}

bool withinDistance(std::string_view a, std::string_view b, int max) {
  if (max < 0) return false;
  if (a == b) return true;
  auto ra = decodeAll(a), rb = decodeAll(b);
  int diff = static_cast<int>(ra.size()) - static_cast<int>(rb.size());
  if (diff < 0) diff = -diff;
  if (diff > max || max == 0) return false;
  std::vector<int> prev(rb.size() + 1), cur(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = static_cast<int>(i);
    int rowMin = cur[0];
    for (size_t j = 1; j <= rb.size(); ++j) {
      int cost = ra[i - 1] == rb[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      rowMin = std::min(rowMin, cur[j]);
    }
    if (rowMin > max) return false;
    std::swap(prev, cur);
  }
  return prev[rb.size()] <= max;
}

class NeutralMatcher final : public TextMatcher {
 public:
  NeutralMatcher(bool orOp, std::vector<AnalyzedClause> clauses)
      : or_(orOp), clauses_(std::move(clauses)) {
    for (const auto& c : clauses_) positive_ += c.negated ? 0 : 1;
  }

  bool Match(const Any& value) const override {
    auto toks = analyzeValue(value);
    if (!toks || positive_ == 0) return false;
    Positions pos;
    for (const auto& t : *toks) pos[t.term].push_back(t.position);
    for (auto& [term, list] : pos) std::sort(list.begin(), list.end());
    bool result = false;
    for (const auto& c : clauses_) {
      bool holds = clauseHolds(c, pos);
      if (c.negated) {
        if (holds) return false;
        continue;
      }
      if (holds) {
        result = true;
      } else if (!or_) {
        return false;
      }
    }
    return result;
  }

 private:
  static bool clauseHolds(const AnalyzedClause& c, const Positions& pos) {
    switch (c.kind) {
      case ClauseKind::kTerm:
        return pos.count(c.terms[0]) > 0;
      case ClauseKind::kPhrase:
        return phraseAt(pos, c.terms, c.offsets);
      case ClauseKind::kPrefix:
        for (const auto& [term, list] : pos) {
          if (term.starts_with(c.terms[0])) return true;
        }
        return false;
      case ClauseKind::kFuzzy:
        for (const auto& [term, list] : pos) {
          if (withinDistance(term, c.terms[0], c.distance)) return true;
        }
        return false;
    }
    return false;
  }

  bool or_;
  std::vector<AnalyzedClause> clauses_;
  int positive_ = 0;
};

class NeutralAnalyzer final : public TextAnalyzer {
 public:
  std::string Language() const override { return "none"; }
  platform::Result<std::shared_ptr<const TextMatcher>> Compile(std::string_view expression,
                                                               std::string_view op) const override {
    auto parsed = parseTextOperator(op);
    if (!parsed) return platform::Fail(parsed.error());
    return std::shared_ptr<const TextMatcher>(std::make_shared<NeutralMatcher>(
        *parsed == "or", analyzeClauses(parseExpression(expression))));
  }
};

}  // namespace

std::shared_ptr<const TextAnalyzer> neutralTextAnalyzer() {
  static const std::shared_ptr<const TextAnalyzer> a = std::make_shared<NeutralAnalyzer>();
  return a;
}

// ---------------------------------------------------------------------------
// Field paths and evaluation.

std::pair<const Any*, bool> getNestedValueEx(const Any& doc, std::string_view path) {
  const Any* cur = &doc;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view seg =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return {nullptr, false};
    auto it = cur->find(seg);
    if (it == cur->end()) return {nullptr, false};
    cur = &*it;
    if (dot == std::string_view::npos) return {cur, true};
    start = dot + 1;
  }
}

std::set<std::string> textFieldsOf(const std::vector<IndexPtr>& indices) {
  std::set<std::string> out;
  for (const auto& idx : indices) {
    if (!idx || idx->Type() != IndexType::Text) continue;
    out.insert(idx->Field());
    if (auto* multi = dynamic_cast<const FieldsIndex*>(idx.get())) {
      for (auto& f : multi->Fields()) out.insert(std::move(f.Field));
    }
  }
  return out;
}

class ConditionEvaluator::FieldSource {
 public:
  virtual ~FieldSource() = default;
  virtual const Any& get(std::string_view path) = 0;
};

namespace {

const Any kNoValue;

class DocSource final : public ConditionEvaluator::FieldSource {
 public:
  explicit DocSource(const Any& doc) : doc_(doc) {}
  const Any& get(std::string_view path) override {
    auto [v, found] = getNestedValueEx(doc_, path);
    return v ? *v : kNoValue;
  }

 private:
  const Any& doc_;
};

class JsonSource final : public ConditionEvaluator::FieldSource {
 public:
  explicit JsonSource(platform::jsonpath::Reader& rd) : rd_(rd) {}
  const Any& get(std::string_view path) override {
    auto it = cache_.find(path);
    if (it != cache_.end()) return it->second;
    Any v;
    auto r = rd_.Get(path);
    if (!r) {
      if (!err_) err_ = r.error();
    } else if (r->has_value()) {
      v = std::move(**r);
    }
    return cache_.emplace(std::string(path), std::move(v)).first->second;
  }
  const platform::Error& err() const { return err_; }

 private:
  platform::jsonpath::Reader& rd_;
  std::map<std::string, Any, std::less<>> cache_;
  platform::Error err_;
};

bool isTextOp(std::string_view op) { return op == OpText; }

}  // namespace

ConditionEvaluator::ConditionEvaluator() : fallback_(neutralTextAnalyzer()) {}

ConditionEvaluator::ConditionEvaluator(
    std::set<std::string> textFields,
    std::map<std::string, std::shared_ptr<const TextAnalyzer>> analyzers,
    std::shared_ptr<const TextAnalyzer> fallback)
    : textFields_(std::move(textFields)),
      analyzers_(std::move(analyzers)),
      fallback_(fallback ? std::move(fallback) : neutralTextAnalyzer()) {}

ConditionEvaluator ConditionEvaluator::ForIndices(const std::vector<IndexPtr>& indices) {
  std::map<std::string, std::shared_ptr<const TextAnalyzer>> analyzers;
  for (const auto& idx : indices) {
    if (!idx || idx->Type() != IndexType::FullText) continue;
    auto* rep = dynamic_cast<const TextAnalyzerReporter*>(idx.get());
    if (!rep) continue;
    if (auto a = rep->textAnalyzer()) analyzers[idx->Field()] = std::move(a);
  }
  return ConditionEvaluator(textFieldsOf(indices), std::move(analyzers));
}

bool ConditionEvaluator::Matches(const Any& doc, const ConditionGroup* group) {
  if (!group) return true;
  DocSource src(doc);
  return matchesGroup(src, *group);
}

platform::Result<bool> ConditionEvaluator::MatchesJSON(std::string_view body,
                                                       const ConditionGroup* group) {
  if (!group) return true;
  if (!reader_) reader_ = std::make_unique<platform::jsonpath::Reader>();
  if (auto st = reader_->Reset(body); !st) return platform::Fail(st.error());
  JsonSource src(*reader_);
  bool m = matchesGroup(src, *group);
  if (src.err()) return platform::Fail(src.err());
  return m;
}

bool ConditionEvaluator::matchesGroup(FieldSource& src, const ConditionGroup& group) {
  // 0: every item must hold; 1: one must hold; 2: one must fail.
  auto* g = dynamic_cast<const ConditionGroupImpl*>(&group);
  int mode = 0;
  {
    LogicalOperator copy;
    const LogicalOperator& gop = g ? g->op() : (copy = group.GetOperator());
    if (gop == OpOr) {
      mode = 1;
    } else if (gop == OpNot) {
      mode = 2;
    }
  }
  // Whether the group's result is decided by an item with this result.
  auto decides = [mode](bool r) { return mode == 0 ? !r : (mode == 1 ? r : !r); };
  const bool undecided = mode == 0;

  if (g) {
    for (const auto& item : g->items()) {
      bool r;
      if (auto* c = std::get_if<std::shared_ptr<ConditionExpressionImpl>>(&item)) {
        const ConditionExpressionImpl& cond = **c;
        if (isTextOp(cond.op())) {
          r = textMatches(*c, src.get(cond.field()));
        } else {
          r = fieldMatches(src.get(cond.field()), cond.field(), cond.op(), cond.value());
        }
        r = r != cond.IsNegated();
      } else {
        const auto& sub = std::get<std::shared_ptr<ConditionGroupImpl>>(item);
        r = matchesGroup(src, *sub) != sub->IsNegated();
      }
      if (decides(r)) return !undecided;
    }
    return undecided;
  }

  for (const auto& member : group.GetConditions()) {
    bool r;
    const NegationReporter* neg = nullptr;
    if (auto* c = std::get_if<std::shared_ptr<const ConditionExpression>>(&member)) {
      if (!*c) {
        r = false;
      } else {
        std::string field = (*c)->GetField();
        std::string op = (*c)->GetOperator();
        if (isTextOp(op)) {
          r = textMatches(*c, src.get(field));
        } else {
          r = fieldMatches(src.get(field), field, op, (*c)->GetValue());
        }
        neg = dynamic_cast<const NegationReporter*>(c->get());
      }
    } else {
      const auto& sub = std::get<std::shared_ptr<const ConditionGroup>>(member);
      if (!sub) {
        r = false;
      } else {
        r = matchesGroup(src, *sub);
        neg = dynamic_cast<const NegationReporter*>(sub.get());
      }
    }
    if (neg) r = r != neg->IsNegated();
    if (decides(r)) return !undecided;
  }
  return undecided;
}

bool ConditionEvaluator::textMatches(const std::shared_ptr<const ConditionExpression>& cond,
                                     const Any& v) {
  auto it = matchers_.find(cond.get());
  if (it == matchers_.end()) {
    std::shared_ptr<const TextMatcher> matcher;
    std::string field = cond->GetField();
    auto a = analyzers_.find(field);
    const auto& analyzer = a != analyzers_.end() ? a->second : fallback_;
    if (analyzer) {
      if (auto tv = textSearchValue(cond->GetValue())) {
        if (auto m = analyzer->Compile(tv->first, tv->second)) matcher = std::move(*m);
      }
    }
    pinned_.push_back(cond);
    it = matchers_.emplace(cond.get(), std::move(matcher)).first;
  }
  return it->second && !isNoValue(v) && it->second->Match(v);
}

bool ConditionEvaluator::fieldMatches(const Any& v, std::string_view field, std::string_view op,
                                      const Any& q) const {
  if (op == OpExists) {
    if (q.is_boolean()) return !isNoValue(v) == q.get<bool>();
    return !isNoValue(v);
  }
  if (isNoValue(v)) return op == OpEq && isNoValue(q);
  const bool ignoreCase =
      !textFields_.empty() && textFields_.find(std::string(field)) != textFields_.end();
  if (op == OpContains) {
    if (!v.is_array()) return false;
    for (const Any& e : v) {
      if (scalarMatches(e, OpEq, q, ignoreCase)) return true;
    }
    return false;
  }
  if (v.is_array()) {
    for (const Any& e : v) {
      if (scalarMatches(e, op, q, ignoreCase)) return true;
    }
    return op == OpEq && compareEqual(v, q);
  }
  return scalarMatches(v, op, q, ignoreCase);
}

bool ConditionEvaluator::scalarMatches(const Any& v, std::string_view op, const Any& q,
                                       bool ignoreCase) {
  if (ignoreCase && v.is_string()) {
    return scalarMatches(Any(lowerText(v.get_ref<const std::string&>())), op, lowerQueryValue(q),
                         false);
  }
  if (op == OpEq) return compareEqual(v, q);
  if (op == OpGt || op == OpGte || op == OpLt || op == OpLte) {
    if (!sameClass(v, q)) return false;
    int c = compareValues(v, q);
    if (op == OpGt) return c > 0;
    if (op == OpGte) return c >= 0;
    if (op == OpLt) return c < 0;
    return c <= 0;
  }
  if (op == OpIn) {
    if (!q.is_array()) return compareEqual(v, q);
    for (const Any& e : q) {
      if (compareEqual(v, e)) return true;
    }
    return false;
  }
  if (op == OpBetween) {
    if (!q.is_array() || q.size() < 2) return false;
    const Any& lo = q[0];
    const Any& hi = q[1];
    return sameClass(v, lo) && sameClass(v, hi) && compareValues(v, lo) >= 0 &&
           compareValues(v, hi) <= 0;
  }
  if (op == OpStartsWith || op == OpEndsWith || op == OpHasSubstring) {
    return stringMatches(v, q, op);
  }
  return false;
}

bool ConditionEvaluator::stringMatches(const Any& v, const Any& q, std::string_view op) {
  if (!v.is_string()) return false;
  std::string_view s = v.get_ref<const std::string&>();
  std::string rendered;
  std::string_view needle;
  if (q.is_string()) {
    needle = q.get_ref<const std::string&>();
  } else if (isByteString(q)) {
    rendered = byteStringText(q);
    needle = rendered;
  } else {
    rendered = renderValue(q);
    needle = rendered;
  }
  if (op == OpStartsWith) return s.starts_with(needle);
  if (op == OpEndsWith) return s.ends_with(needle);
  return s.find(needle) != std::string_view::npos;
}

Any ConditionEvaluator::lowerQueryValue(const Any& q) {
  if (q.is_string()) return Any(lowerText(q.get_ref<const std::string&>()));
  if (q.is_array()) {
    Any out = Any::array();
    for (const Any& e : q) {
      out.push_back(e.is_string() ? Any(lowerText(e.get_ref<const std::string&>())) : e);
    }
    return out;
  }
  return q;
}

}  // namespace quilla::db
