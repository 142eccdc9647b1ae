// The structural difference of two records' JSON forms, keyed by dotted
// member paths ("owner.name"; the empty path is the whole value; names are
// not escaped). Objects are compared member by member; arrays are never
// entered: a changed array is one change at its path.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logweave/syshelp/canonical_json.h"

namespace logweave::syshelp {

struct JSONChange {
  nlohmann::json From;  // null for an absent value
  nlohmann::json To;
};

struct JSONDiff {
  std::map<std::string, nlohmann::json> Added;    // only in the new value
  std::map<std::string, JSONChange> Changed;      // in both, different
  std::map<std::string, nlohmann::json> Removed;  // only in the old value

  // Every path of the three maps, in ascending byte order.
  std::vector<std::string> Paths() const;
  bool IsEmpty() const { return Added.empty() && Changed.empty() && Removed.empty(); }
};

// JSON: {"added":{...},"changed":{"a":{"from":1,"to":2}},"removed":{...}}.
void to_json(nlohmann::ordered_json& j, const JSONChange& c);
void to_json(nlohmann::ordered_json& j, const JSONDiff& d);

// diffValues: records into d the differences below path between two
// generic values (null standing for an absent value).
void diffValues(const std::string& path, const nlohmann::json& oldValue,
                const nlohmann::json& newValue, JSONDiff& d);

// The difference between two generic values (nullopt: absent).
JSONDiff DiffGenericJSON(const std::optional<nlohmann::json>& oldValue,
                         const std::optional<nlohmann::json>& newValue);

// DiffJSON: the difference between the JSON forms of two values (either may
// be absent: std::nullopt or an empty std::optional), or the first encoding
// error.
template <class A, class B>
platform::Result<JSONDiff> DiffJSON(const A& oldValue, const B& newValue) {
  auto o = toGenericJSON(oldValue);
  if (!o) return platform::Fail(o.error());
  auto n = toGenericJSON(newValue);
  if (!n) return platform::Fail(n.error());
  return DiffGenericJSON(*o, *n);
}

}  // namespace logweave::syshelp
