// Reading and changing one field by dotted path inside raw JSON text, without
// decoding the whole document.
//
// Paths: "a.b.c" names member "c" of object "b" of object "a" of the root
// object. The path is split at every "." (no escaping; an empty path is one
// empty segment). Only objects are walked: a segment never indexes into an
// array and a path never fans out over array elements. When an object holds a
// key more than once, the last occurrence counts (as a full decoder keeps the
// last one), both for reading and for writing.
//
// Reads run on simdjson's on-demand parser: the text is indexed once and only
// the objects along the path are walked, so reading one field of a large
// document costs a fraction of a full decode. Reads check the structure of the
// whole text and the grammar of what they walk and return; a malformed value
// elsewhere in the document may go unnoticed.
//
// Writes (Set, Remove) validate the whole text and keep every byte outside
// the edited member unchanged: members keep their order and formatting, a new
// member is appended at the end of its object in compact form, and setting a
// member to the same JSON text it already holds gives back identical text
// (Edit::changed is false), so callers can skip writes that change nothing.
//
// Validation (Valid, Validate, ScanObject) is the one validating scanner of
// raw JSON text in the system: writes here, and the document store's checks
// of bodies and reads of stored envelopes, all run on it.
//
// Errors: malformed text fails with an error matching ErrInvalidJSON that
// names the offset; a write through a path whose root is not an object, or
// whose intermediate member holds something other than an object, fails with
// an error matching ErrNotObject.
//
// Thread-safety: the free functions are safe for concurrent use (each thread
// keeps its own parser, with buffers as large as the largest text it has
// read). A Reader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors.h"

namespace platform::jsonpath {

namespace detail {
struct ReaderState;
}  // namespace detail

inline const Error ErrInvalidJSON = Error::Sentinel("invalid JSON");
inline const Error ErrNotObject = Error::Sentinel("json path does not lead through objects");

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// One value found inside a text: its kind and its JSON text (no surrounding
// white space), a view into the text that was searched.
struct RawValue {
  Kind kind = Kind::kNull;
  std::string_view text;
};

// The segments of a dotted path, views into path.
std::vector<std::string_view> SplitPath(std::string_view path);

// The value at path, or nullopt when a segment is missing or the value met
// before the last segment is not an object (a root that is not an object
// holds no path). A member holding null is found (kind kNull).
Result<std::optional<RawValue>> Find(std::string_view json, std::string_view path);

// The value at path decoded into a JSON value (integers stay integers, other
// numbers become doubles), or nullopt as for Find.
Result<std::optional<nlohmann::json>> Get(std::string_view json, std::string_view path);

// Reads several paths of one document, indexing the text once.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Takes a copy of json and indexes it; fails on malformed structure.
  Status Reset(std::string_view json);
  // As the free functions, on the text given to Reset. The views of a
  // RawValue point into the Reader's copy and live until the next Reset.
  Result<std::optional<RawValue>> Find(std::string_view path);
  Result<std::optional<nlohmann::json>> Get(std::string_view path);

 private:
  std::unique_ptr<detail::ReaderState> s_;
};

// ---------------------------------------------------------------------------
// Validation.

// The grammar a text is held to.
enum class Grammar {
  // Standard JSON (RFC 8259): UTF-8 text, surrogate escapes only as
  // high-low pairs, no more than kMaxDepth arrays and objects nested.
  kStandard,
  // Text the document store has already stored: the standard grammar
  // except that string bytes need not be UTF-8, a lone surrogate escape
  // reads as U+FFFD, and nesting may reach kStoredMaxDepth. Bodies were
  // once accepted under these rules, and they must stay readable.
  kStored,
};

// Nesting limits: how many arrays and objects may enclose one another.
inline constexpr int kMaxDepth = 1024;
// Stored bodies were accepted up to 10001 levels; their envelope adds one.
inline constexpr int kStoredMaxDepth = 10002;

// A member of an object as it stands in the text.
struct RawMember {
  std::string_view quotedKey;  // the key's text, quotes included
  bool escaped = false;        // the key holds an escape sequence
  std::string_view value;      // the value's text
  // The key without quotes and escapes.
  std::string Key() const;
  bool KeyIs(std::string_view key) const;
};

namespace detail {
using MemberFn = void (*)(void* ctx, const RawMember& member);
Status ScanObject(std::string_view text, Grammar grammar, MemberFn fn, void* ctx);
}  // namespace detail

// Whether text is exactly one JSON value (white space around it allowed).
bool Valid(std::string_view text, Grammar grammar = Grammar::kStandard);
// The same with the reason of a refusal: an error matching ErrInvalidJSON,
// "invalid JSON at offset N: <why>" or "invalid JSON: invalid UTF-8".
Status Validate(std::string_view text, Grammar grammar = Grammar::kStandard);

// Validates text as exactly one object and calls onMember(const RawMember&)
// for each of its members in text order (before the rest of the text is
// checked: a failure may follow calls). Fails as Validate, and when the text
// is another value ("the text is not an object").
template <class F>
Status ScanObject(std::string_view text, Grammar grammar, F&& onMember) {
  return detail::ScanObject(
      text, grammar,
      [](void* ctx, const RawMember& m) { (*static_cast<std::remove_reference_t<F>*>(ctx))(m); },
      const_cast<void*>(static_cast<const void*>(&onMember)));
}

// The text of a JSON string literal (quotes included, read as under the
// stored grammar) without its escapes; false when quoted is not exactly one
// string literal.
bool Unquote(std::string_view quoted, std::string& out);

// ---------------------------------------------------------------------------
// Writes.

// The outcome of a write: the new text and whether it differs from the old.
struct Edit {
  std::string json;
  bool changed = false;
};

// Sets the member at path to value (one complete JSON value, white space
// around it ignored). A missing member is appended to its object, and
// missing intermediate objects are created. Fails with ErrNotObject when the
// root, or a member the path must pass through, is not an object, and with
// ErrInvalidJSON when json or value is malformed.
Result<Edit> Set(std::string_view json, std::string_view path, std::string_view value);

// The same with the value written by the platform JSON writer; a value JSON
// cannot hold (NaN, infinities) fails.
Result<Edit> SetValue(std::string_view json, std::string_view path, const nlohmann::json& value);

// Removes the member at path (every occurrence of its key in the object
// reached). A missing member, or a path blocked by a value that is not an
// object, leaves the text unchanged. Fails with ErrNotObject when the root is
// not an object and ErrInvalidJSON when json is malformed.
Result<Edit> Remove(std::string_view json, std::string_view path);

}  // namespace platform::jsonpath
