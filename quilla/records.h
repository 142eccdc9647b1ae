// Plain records that travel between the database's layers, the server and
// the remote client, with their JSON forms.
//
// JSON: members are written in declaration order under the keys given beside
// each field (records without keys of their own use the field names); a key
// marked "omitted when empty" is left out when the field is zero or empty;
// points in time are RFC 3339 texts; durations are integer nanoseconds; byte
// strings are standard base64. Readers match keys exactly, else
// case-insensitively; absent keys leave fields at their zero values.
//
// Use with nlohmann::ordered_json (declared order is kept) or nlohmann::json.
// Conversions throw nlohmann/std exceptions on malformed input: callers catch
// them at the call site (kitbag/platform JSON helpers do).
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kitbag/keyring.h"
#include "quilla/enums.h"
#include "quilla/timestamp.h"

namespace quilla {

using Any = nlohmann::json;
using Duration = std::chrono::nanoseconds;

// Metadata of a stored document (the envelope's "meta").
struct DocumentMetadata {
  int64_t Timestamp = 0;   // "ts": Unix nanoseconds of the last write
  int64_t Expiration = 0;  // "exp", omitted when 0: Unix nanoseconds of expiry
  std::string Extended;    // "ext", omitted when empty: raw JSON, stored unchanged
  bool operator==(const DocumentMetadata&) const = default;
};

struct DatabaseMeta {
  Time LastOpened;                // "lastOpened"
  Time LastClosed;                // "lastClosed"
  std::string DataLayoutVersion;  // "dataLayoutVersion"
  Time Created;                   // "created"
};

struct CollectionMeta {
  std::string Name;  // "name"
  Time Created;      // "created"
};

struct CollectionInfo {
  std::string Name;           // "name"
  int64_t DocumentCount = 0;  // "document_count"
  bool operator==(const CollectionInfo&) const = default;
};

struct IndexMeta {
  std::string Name;                     // "name"
  std::string Field;                    // "field"
  IndexType Type = IndexType::General;  // "type"
  bool operator==(const IndexMeta&) const = default;
};

struct IndexField {
  std::string Field;                 // "field"
  SortOrder Order = SortOrder::Asc;  // "order"
  bool operator==(const IndexField&) const = default;
};

// A result set in transferable form.
struct ExportedCursor {
  std::vector<std::string> Docs;    // "docs": each document's JSON bytes (base64 in JSON)
  std::vector<std::string> DocIDs;  // "docIDs"
};

struct AtomicOperationJSON {
  std::string OpType;       // "opType"
  std::string Collection;   // "collection"
  std::string Document;     // "document"
  std::string Field;        // "field"
  Any Value;                // "value"
  std::string OperationId;  // "operationId", omitted when empty
};

struct AtomicOperationsJSON {
  std::vector<AtomicOperationJSON> Operations;  // "operations"
};

struct AtomicOperationResult {
  std::string OperationId;  // "operationId"
  bool Success = false;     // "success"
  Any Value;                // "value"
  std::string Error;        // "error", omitted when empty
};

struct AtomicOperationResultsJSON {
  std::vector<AtomicOperationResult> Results;  // "results"
};

struct CountBoundedResult {
  int64_t Count = 0;
  bool Partial = false;  // the count stopped at its bound
  bool operator==(const CountBoundedResult&) const = default;
};

struct SortField {
  std::string Field;
  SortOrder Order = SortOrder::Asc;
  bool operator==(const SortField&) const = default;
};

struct SweepStats {
  int64_t Examined = 0;
  int64_t Deleted = 0;
  bool Done = false;
  bool operator==(const SweepStats&) const = default;
};

struct SweepOptions {
  int BatchSize = 0;
  Duration SleepBetweenBatches{0};
  bool Resume = false;
  bool DisableThrottle = false;
  std::function<void(const SweepStats&)> OnProgress;  // may be empty
};

struct EngineStats {
  int64_t DiskSize = 0;  // bytes
  int64_t DocumentCount = 0;
  Time LastCompaction;
  std::string CompactionStatus;
};

struct IndexDescription {
  std::string Name;
  std::string Field;
  std::vector<IndexField> Fields;  // compound indices
  IndexType Type = IndexType::General;
  std::string Language;  // full-text analysis language
  IndexState State;
};

struct IndexStatus {
  std::string Name;
  IndexState State;
  int64_t DocumentsProcessed = 0;
  int64_t DocumentsTotal = 0;
  std::string Error;
  Time StartedAt;
  Time FinishedAt;
};

struct QueryPlanSummary {
  std::string Strategy;
  std::string IndexName;
  bool IndexSorted = false;
  std::string Explanation;
  std::vector<std::string> Warnings;
  bool Resumable = false;
  bool Residual = false;
  std::string Fallback;
};

struct FinderStats {
  Duration QueryPlanningTime{0};
  Duration QueryScanningTime{0};
  Duration QueryExecutionTime{0};
  Duration TotalTimeTaken{0};
  int64_t DocumentsScanned = 0;
  int64_t DocumentsReturned = 0;
  std::vector<std::string> PlanWarnings;
  bool Truncated = false;
  std::string TruncationReason;
  bool HasMore = false;
  int64_t RequestedLimit = 0;
  int64_t EffectiveLimit = 0;
  std::string Strategy;
  std::string IndexName;
  bool IndexSorted = false;
  std::string Continuation;
};

struct ClusterNode {
  std::string ID;
  std::string Address;
  bool IsLeader = false;
  bool IsVoter = false;
  int64_t LastContact = 0;
  std::map<std::string, Any> Stats;
};

struct ServerStatus {
  ServerMode Mode;
  std::string ServerID;
  std::string Version;
  bool IsLeader = false;
  std::string LeaderID;
  std::string LeaderAddress;
  std::vector<ClusterNode> Nodes;
  int64_t ServerTime = 0;
  bool Success = false;
  std::string ErrorMessage;
  std::map<std::string, Any> Stats;
};

namespace json_detail {

// The member under key: exact match first, else case-insensitive; nullptr if
// absent or when j is not an object.
template <class J>
const J* Member(const J& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  if (it != j.end()) return &*it;
  for (auto i = j.begin(); i != j.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t n = 0; n < k.size() && eq; ++n) {
      eq = std::tolower(static_cast<unsigned char>(k[n])) ==
           std::tolower(static_cast<unsigned char>(key[n]));
    }
    if (eq) return &*i;
  }
  return nullptr;
}

template <class J>
Any ToAny(const J& j) {
  if constexpr (std::is_same_v<J, Any>) {
    return j;
  } else {
    return Any::parse(j.dump());
  }
}
template <class J>
J FromAny(const Any& a) {
  if constexpr (std::is_same_v<J, Any>) {
    return a;
  } else {
    return J::parse(a.dump());
  }
}

template <class J, class T>
void Get(const J& j, std::string_view key, T& out) {
  if (const J* m = Member(j, key); m && !m->is_null()) {
    if constexpr (std::is_same_v<T, Time>) {
      auto t = Time::Parse(m->template get<std::string>());
      if (!t)
        throw std::invalid_argument("invalid RFC 3339 time: " + m->template get<std::string>());
      out = *t;
    } else if constexpr (std::is_same_v<T, Duration>) {
      out = Duration(m->template get<int64_t>());
    } else if constexpr (std::is_same_v<T, Any>) {
      out = ToAny(*m);
    } else if constexpr (std::is_same_v<T, std::map<std::string, Any>>) {
      out.clear();
      for (auto i = m->begin(); i != m->end(); ++i) out[i.key()] = ToAny(i.value());
    } else {
      m->get_to(out);
    }
  }
}

template <class J, class T>
void Put(J& j, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, Time>) {
    j[key] = v.RFC3339();
  } else if constexpr (std::is_same_v<T, Duration>) {
    j[key] = v.count();
  } else if constexpr (std::is_same_v<T, Any>) {
    j[key] = FromAny<J>(v);
  } else if constexpr (std::is_same_v<T, std::map<std::string, Any>>) {
    J obj = J::object();
    for (const auto& [k, a] : v) obj[k] = FromAny<J>(a);
    j[key] = std::move(obj);
  } else {
    j[key] = v;
  }
}

}  // namespace json_detail

// Conversions are templates so that both ordered_json and json work.
template <class J>
void to_json(J& j, const DocumentMetadata& v) {
  j = J::object();
  j["ts"] = v.Timestamp;
  if (v.Expiration != 0) j["exp"] = v.Expiration;
  if (!v.Extended.empty()) j["ext"] = J::parse(v.Extended);
}
template <class J>
void from_json(const J& j, DocumentMetadata& v) {
  v = {};
  json_detail::Get(j, "ts", v.Timestamp);
  json_detail::Get(j, "exp", v.Expiration);
  if (const J* m = json_detail::Member(j, "ext"); m && !m->is_null()) v.Extended = m->dump();
}

template <class J>
void to_json(J& j, const DatabaseMeta& v) {
  j = J::object();
  json_detail::Put(j, "lastOpened", v.LastOpened);
  json_detail::Put(j, "lastClosed", v.LastClosed);
  json_detail::Put(j, "dataLayoutVersion", v.DataLayoutVersion);
  json_detail::Put(j, "created", v.Created);
}
template <class J>
void from_json(const J& j, DatabaseMeta& v) {
  v = {};
  json_detail::Get(j, "lastOpened", v.LastOpened);
  json_detail::Get(j, "lastClosed", v.LastClosed);
  json_detail::Get(j, "dataLayoutVersion", v.DataLayoutVersion);
  json_detail::Get(j, "created", v.Created);
}

template <class J>
void to_json(J& j, const CollectionMeta& v) {
  j = J::object();
  json_detail::Put(j, "name", v.Name);
  json_detail::Put(j, "created", v.Created);
}
template <class J>
void from_json(const J& j, CollectionMeta& v) {
  v = {};
  json_detail::Get(j, "name", v.Name);
  json_detail::Get(j, "created", v.Created);
}

template <class J>
void to_json(J& j, const CollectionInfo& v) {
  j = J::object();
  j["name"] = v.Name;
  j["document_count"] = v.DocumentCount;
}
template <class J>
void from_json(const J& j, CollectionInfo& v) {
  v = {};
  json_detail::Get(j, "name", v.Name);
  json_detail::Get(j, "document_count", v.DocumentCount);
}

template <class J>
void to_json(J& j, const IndexMeta& v) {
  j = J::object();
  j["name"] = v.Name;
  j["field"] = v.Field;
  j["type"] = static_cast<int64_t>(v.Type);
}
template <class J>
void from_json(const J& j, IndexMeta& v) {
  v = {};
  json_detail::Get(j, "name", v.Name);
  json_detail::Get(j, "field", v.Field);
  int64_t t = 0;
  json_detail::Get(j, "type", t);
  v.Type = static_cast<IndexType>(t);
}

template <class J>
void to_json(J& j, const IndexField& v) {
  j = J::object();
  j["field"] = v.Field;
  j["order"] = static_cast<int64_t>(v.Order);
}
template <class J>
void from_json(const J& j, IndexField& v) {
  v = {};
  json_detail::Get(j, "field", v.Field);
  int64_t o = 0;
  json_detail::Get(j, "order", o);
  v.Order = static_cast<SortOrder>(o);
}

template <class J>
void to_json(J& j, const ExportedCursor& v) {
  j = J::object();
  J docs = J::array();
  for (const auto& d : v.Docs) docs.push_back(kitbag::Base64Encode(d));
  j["docs"] = std::move(docs);
  j["docIDs"] = v.DocIDs;
}
template <class J>
void from_json(const J& j, ExportedCursor& v) {
  v = {};
  std::vector<std::string> docs;
  json_detail::Get(j, "docs", docs);
  for (const auto& d : docs) {
    auto raw = kitbag::Base64Decode(d);
    if (!raw)
      throw std::invalid_argument("illegal base64 data in \"docs\": " + raw.error().Message());
    v.Docs.push_back(std::move(*raw));
  }
  json_detail::Get(j, "docIDs", v.DocIDs);
}

template <class J>
void to_json(J& j, const AtomicOperationJSON& v) {
  j = J::object();
  j["opType"] = v.OpType;
  j["collection"] = v.Collection;
  j["document"] = v.Document;
  j["field"] = v.Field;
  json_detail::Put(j, "value", v.Value);
  if (!v.OperationId.empty()) j["operationId"] = v.OperationId;
}
template <class J>
void from_json(const J& j, AtomicOperationJSON& v) {
  v = {};
  json_detail::Get(j, "opType", v.OpType);
  json_detail::Get(j, "collection", v.Collection);
  json_detail::Get(j, "document", v.Document);
  json_detail::Get(j, "field", v.Field);
  json_detail::Get(j, "value", v.Value);
  json_detail::Get(j, "operationId", v.OperationId);
}

template <class J>
void to_json(J& j, const AtomicOperationsJSON& v) {
  j = J::object();
  J ops = J::array();
  for (const auto& o : v.Operations) ops.push_back(o);
  j["operations"] = std::move(ops);
}
template <class J>
void from_json(const J& j, AtomicOperationsJSON& v) {
  v = {};
  if (const J* m = json_detail::Member(j, "operations"); m && m->is_array()) {
    for (const auto& o : *m) v.Operations.push_back(o.template get<AtomicOperationJSON>());
  }
}

template <class J>
void to_json(J& j, const AtomicOperationResult& v) {
  j = J::object();
  j["operationId"] = v.OperationId;
  j["success"] = v.Success;
  json_detail::Put(j, "value", v.Value);
  if (!v.Error.empty()) j["error"] = v.Error;
}
template <class J>
void from_json(const J& j, AtomicOperationResult& v) {
  v = {};
  json_detail::Get(j, "operationId", v.OperationId);
  json_detail::Get(j, "success", v.Success);
  json_detail::Get(j, "value", v.Value);
  json_detail::Get(j, "error", v.Error);
}

template <class J>
void to_json(J& j, const AtomicOperationResultsJSON& v) {
  j = J::object();
  J rs = J::array();
  for (const auto& r : v.Results) rs.push_back(r);
  j["results"] = std::move(rs);
}
template <class J>
void from_json(const J& j, AtomicOperationResultsJSON& v) {
  v = {};
  if (const J* m = json_detail::Member(j, "results"); m && m->is_array()) {
    for (const auto& r : *m) v.Results.push_back(r.template get<AtomicOperationResult>());
  }
}

// Records without keys of their own: members under their field names.
template <class J>
void to_json(J& j, const CountBoundedResult& v) {
  j = J::object();
  j["Count"] = v.Count;
  j["Partial"] = v.Partial;
}
template <class J>
void from_json(const J& j, CountBoundedResult& v) {
  v = {};
  json_detail::Get(j, "Count", v.Count);
  json_detail::Get(j, "Partial", v.Partial);
}

template <class J>
void to_json(J& j, const SortField& v) {
  j = J::object();
  j["Field"] = v.Field;
  j["Order"] = static_cast<int64_t>(v.Order);
}
template <class J>
void from_json(const J& j, SortField& v) {
  v = {};
  json_detail::Get(j, "Field", v.Field);
  int64_t o = 0;
  json_detail::Get(j, "Order", o);
  v.Order = static_cast<SortOrder>(o);
}

template <class J>
void to_json(J& j, const SweepStats& v) {
  j = J::object();
  j["Examined"] = v.Examined;
  j["Deleted"] = v.Deleted;
  j["Done"] = v.Done;
}
template <class J>
void from_json(const J& j, SweepStats& v) {
  v = {};
  json_detail::Get(j, "Examined", v.Examined);
  json_detail::Get(j, "Deleted", v.Deleted);
  json_detail::Get(j, "Done", v.Done);
}

template <class J>
void to_json(J& j, const EngineStats& v) {
  j = J::object();
  j["DiskSize"] = v.DiskSize;
  j["DocumentCount"] = v.DocumentCount;
  json_detail::Put(j, "LastCompaction", v.LastCompaction);
  j["CompactionStatus"] = v.CompactionStatus;
}
template <class J>
void from_json(const J& j, EngineStats& v) {
  v = {};
  json_detail::Get(j, "DiskSize", v.DiskSize);
  json_detail::Get(j, "DocumentCount", v.DocumentCount);
  json_detail::Get(j, "LastCompaction", v.LastCompaction);
  json_detail::Get(j, "CompactionStatus", v.CompactionStatus);
}

template <class J>
void to_json(J& j, const IndexDescription& v) {
  j = J::object();
  j["Name"] = v.Name;
  j["Field"] = v.Field;
  J fields = J::array();
  for (const auto& f : v.Fields) fields.push_back(f);
  j["Fields"] = std::move(fields);
  j["Type"] = static_cast<int64_t>(v.Type);
  j["Language"] = v.Language;
  j["State"] = v.State;
}
template <class J>
void from_json(const J& j, IndexDescription& v) {
  v = {};
  json_detail::Get(j, "Name", v.Name);
  json_detail::Get(j, "Field", v.Field);
  if (const J* m = json_detail::Member(j, "Fields"); m && m->is_array()) {
    for (const auto& f : *m) v.Fields.push_back(f.template get<IndexField>());
  }
  int64_t t = 0;
  json_detail::Get(j, "Type", t);
  v.Type = static_cast<IndexType>(t);
  json_detail::Get(j, "Language", v.Language);
  json_detail::Get(j, "State", v.State);
}

template <class J>
void to_json(J& j, const IndexStatus& v) {
  j = J::object();
  j["Name"] = v.Name;
  j["State"] = v.State;
  j["DocumentsProcessed"] = v.DocumentsProcessed;
  j["DocumentsTotal"] = v.DocumentsTotal;
  j["Error"] = v.Error;
  json_detail::Put(j, "StartedAt", v.StartedAt);
  json_detail::Put(j, "FinishedAt", v.FinishedAt);
}
template <class J>
void from_json(const J& j, IndexStatus& v) {
  v = {};
  json_detail::Get(j, "Name", v.Name);
  json_detail::Get(j, "State", v.State);
  json_detail::Get(j, "DocumentsProcessed", v.DocumentsProcessed);
  json_detail::Get(j, "DocumentsTotal", v.DocumentsTotal);
  json_detail::Get(j, "Error", v.Error);
  json_detail::Get(j, "StartedAt", v.StartedAt);
  json_detail::Get(j, "FinishedAt", v.FinishedAt);
}

template <class J>
void to_json(J& j, const QueryPlanSummary& v) {
  j = J::object();
  j["Strategy"] = v.Strategy;
  j["IndexName"] = v.IndexName;
  j["IndexSorted"] = v.IndexSorted;
  j["Explanation"] = v.Explanation;
  j["Warnings"] = v.Warnings;
  j["Resumable"] = v.Resumable;
  j["Residual"] = v.Residual;
  j["Fallback"] = v.Fallback;
}
template <class J>
void from_json(const J& j, QueryPlanSummary& v) {
  v = {};
  json_detail::Get(j, "Strategy", v.Strategy);
  json_detail::Get(j, "IndexName", v.IndexName);
  json_detail::Get(j, "IndexSorted", v.IndexSorted);
  json_detail::Get(j, "Explanation", v.Explanation);
  json_detail::Get(j, "Warnings", v.Warnings);
  json_detail::Get(j, "Resumable", v.Resumable);
  json_detail::Get(j, "Residual", v.Residual);
  json_detail::Get(j, "Fallback", v.Fallback);
}

template <class J>
void to_json(J& j, const FinderStats& v) {
  j = J::object();
  json_detail::Put(j, "QueryPlanningTime", v.QueryPlanningTime);
  json_detail::Put(j, "QueryScanningTime", v.QueryScanningTime);
  json_detail::Put(j, "QueryExecutionTime", v.QueryExecutionTime);
  json_detail::Put(j, "TotalTimeTaken", v.TotalTimeTaken);
  j["DocumentsScanned"] = v.DocumentsScanned;
  j["DocumentsReturned"] = v.DocumentsReturned;
  j["PlanWarnings"] = v.PlanWarnings;
  j["Truncated"] = v.Truncated;
  j["TruncationReason"] = v.TruncationReason;
  j["HasMore"] = v.HasMore;
  j["RequestedLimit"] = v.RequestedLimit;
  j["EffectiveLimit"] = v.EffectiveLimit;
  j["Strategy"] = v.Strategy;
  j["IndexName"] = v.IndexName;
  j["IndexSorted"] = v.IndexSorted;
  j["Continuation"] = v.Continuation;
}
template <class J>
void from_json(const J& j, FinderStats& v) {
  v = {};
  json_detail::Get(j, "QueryPlanningTime", v.QueryPlanningTime);
  json_detail::Get(j, "QueryScanningTime", v.QueryScanningTime);
  json_detail::Get(j, "QueryExecutionTime", v.QueryExecutionTime);
  json_detail::Get(j, "TotalTimeTaken", v.TotalTimeTaken);
  json_detail::Get(j, "DocumentsScanned", v.DocumentsScanned);
  json_detail::Get(j, "DocumentsReturned", v.DocumentsReturned);
  json_detail::Get(j, "PlanWarnings", v.PlanWarnings);
  json_detail::Get(j, "Truncated", v.Truncated);
  json_detail::Get(j, "TruncationReason", v.TruncationReason);
  json_detail::Get(j, "HasMore", v.HasMore);
  json_detail::Get(j, "RequestedLimit", v.RequestedLimit);
  json_detail::Get(j, "EffectiveLimit", v.EffectiveLimit);
  json_detail::Get(j, "Strategy", v.Strategy);
  json_detail::Get(j, "IndexName", v.IndexName);
  json_detail::Get(j, "IndexSorted", v.IndexSorted);
  json_detail::Get(j, "Continuation", v.Continuation);
}

template <class J>
void to_json(J& j, const ClusterNode& v) {
  j = J::object();
  j["ID"] = v.ID;
  j["Address"] = v.Address;
  j["IsLeader"] = v.IsLeader;
  j["IsVoter"] = v.IsVoter;
  j["LastContact"] = v.LastContact;
  json_detail::Put(j, "Stats", v.Stats);
}
template <class J>
void from_json(const J& j, ClusterNode& v) {
  v = {};
  json_detail::Get(j, "ID", v.ID);
  json_detail::Get(j, "Address", v.Address);
  json_detail::Get(j, "IsLeader", v.IsLeader);
  json_detail::Get(j, "IsVoter", v.IsVoter);
  json_detail::Get(j, "LastContact", v.LastContact);
  json_detail::Get(j, "Stats", v.Stats);
}

template <class J>
void to_json(J& j, const ServerStatus& v) {
  j = J::object();
  j["Mode"] = v.Mode;
  j["ServerID"] = v.ServerID;
  j["Version"] = v.Version;
  j["IsLeader"] = v.IsLeader;
  j["LeaderID"] = v.LeaderID;
  j["LeaderAddress"] = v.LeaderAddress;
  J nodes = J::array();
  for (const auto& n : v.Nodes) nodes.push_back(n);
  j["Nodes"] = std::move(nodes);
  j["ServerTime"] = v.ServerTime;
  j["Success"] = v.Success;
  j["ErrorMessage"] = v.ErrorMessage;
  json_detail::Put(j, "Stats", v.Stats);
}
template <class J>
void from_json(const J& j, ServerStatus& v) {
  v = {};
  json_detail::Get(j, "Mode", v.Mode);
  json_detail::Get(j, "ServerID", v.ServerID);
  json_detail::Get(j, "Version", v.Version);
  json_detail::Get(j, "IsLeader", v.IsLeader);
  json_detail::Get(j, "LeaderID", v.LeaderID);
  json_detail::Get(j, "LeaderAddress", v.LeaderAddress);
  if (const J* m = json_detail::Member(j, "Nodes"); m && m->is_array()) {
    for (const auto& n : *m) v.Nodes.push_back(n.template get<ClusterNode>());
  }
  json_detail::Get(j, "ServerTime", v.ServerTime);
  json_detail::Get(j, "Success", v.Success);
  json_detail::Get(j, "ErrorMessage", v.ErrorMessage);
  json_detail::Get(j, "Stats", v.Stats);
}

}  // namespace quilla
