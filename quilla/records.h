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

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base64.h"
#include "platform/json_member.h"
#include "platform/json_record.h"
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

// ---------------------------------------------------------------------------
// JSON forms. Each record declares its fields once in a table; to_json and
// from_json below follow from it, with RecordCodec writing and reading each
// value. Records with a member the codec cannot carry keep a hand-written
// part beside their table.

namespace records_detail {
template <class T>
inline constexpr bool IsRecordList = false;
template <class R>
inline constexpr bool IsRecordList<std::vector<R>> = platform::jsonrec::HasRecordFields<R>;
}  // namespace records_detail

// How the records write and read a value: times as RFC 3339 texts,
// durations as integer nanoseconds, Any values and maps of them through a
// copy into the target JSON type, lists of records element by element (a
// member that is not a list leaves the field empty); everything else
// through nlohmann's own conversions (enumerations as their integers).
struct RecordCodec {
  template <class J>
  static Any ToAny(const J& j) {
    if constexpr (std::is_same_v<J, Any>) {
      return j;
    } else {
      return Any::parse(j.dump());
    }
  }
  template <class J>
  static J FromAny(const Any& a) {
    if constexpr (std::is_same_v<J, Any>) {
      return a;
    } else {
      return J::parse(a.dump());
    }
  }

  template <class J, class T>
  static void Put(J& j, std::string_view keyView, const T& v) {
    const std::string key(keyView);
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

  template <class J, class T>
  static void Get(const J& m, T& out) {
    if constexpr (std::is_same_v<T, Time>) {
      auto t = Time::Parse(m.template get<std::string>());
      if (!t)
        throw std::invalid_argument("invalid RFC 3339 time: " + m.template get<std::string>());
      out = *t;
    } else if constexpr (std::is_same_v<T, Duration>) {
      out = Duration(m.template get<int64_t>());
    } else if constexpr (std::is_same_v<T, Any>) {
      out = ToAny(m);
    } else if constexpr (std::is_same_v<T, std::map<std::string, Any>>) {
      out.clear();
      for (auto i = m.begin(); i != m.end(); ++i) out[i.key()] = ToAny(i.value());
    } else if constexpr (records_detail::IsRecordList<T>) {
      if (!m.is_array()) return;
      for (const auto& e : m) out.push_back(e.template get<typename T::value_type>());
    } else {
      m.get_to(out);
    }
  }
};

namespace jsonrec = platform::jsonrec;

// Members of records that have keys of their own are written under those
// keys; the others under their field names.
KX_RECORD_FIELDS(DocumentMetadata, jsonrec::F("ts", &DocumentMetadata::Timestamp),
                 jsonrec::F("exp", &DocumentMetadata::Expiration, jsonrec::kOmitEmpty))
KX_RECORD_FIELDS(DatabaseMeta, jsonrec::F("lastOpened", &DatabaseMeta::LastOpened),
                 jsonrec::F("lastClosed", &DatabaseMeta::LastClosed),
                 jsonrec::F("dataLayoutVersion", &DatabaseMeta::DataLayoutVersion),
                 jsonrec::F("created", &DatabaseMeta::Created))
KX_RECORD_FIELDS(CollectionMeta, jsonrec::F("name", &CollectionMeta::Name),
                 jsonrec::F("created", &CollectionMeta::Created))
KX_RECORD_FIELDS(CollectionInfo, jsonrec::F("name", &CollectionInfo::Name),
                 jsonrec::F("document_count", &CollectionInfo::DocumentCount))
KX_RECORD_FIELDS(IndexMeta, jsonrec::F("name", &IndexMeta::Name),
                 jsonrec::F("field", &IndexMeta::Field), jsonrec::F("type", &IndexMeta::Type))
KX_RECORD_FIELDS(IndexField, jsonrec::F("field", &IndexField::Field),
                 jsonrec::F("order", &IndexField::Order))
KX_RECORD_FIELDS(ExportedCursor, jsonrec::F("docIDs", &ExportedCursor::DocIDs))
KX_RECORD_FIELDS(AtomicOperationJSON, jsonrec::F("opType", &AtomicOperationJSON::OpType),
                 jsonrec::F("collection", &AtomicOperationJSON::Collection),
                 jsonrec::F("document", &AtomicOperationJSON::Document),
                 jsonrec::F("field", &AtomicOperationJSON::Field),
                 jsonrec::F("value", &AtomicOperationJSON::Value),
                 jsonrec::F("operationId", &AtomicOperationJSON::OperationId, jsonrec::kOmitEmpty))
KX_RECORD_FIELDS(AtomicOperationsJSON, jsonrec::F("operations", &AtomicOperationsJSON::Operations))
KX_RECORD_FIELDS(AtomicOperationResult,
                 jsonrec::F("operationId", &AtomicOperationResult::OperationId),
                 jsonrec::F("success", &AtomicOperationResult::Success),
                 jsonrec::F("value", &AtomicOperationResult::Value),
                 jsonrec::F("error", &AtomicOperationResult::Error, jsonrec::kOmitEmpty))
KX_RECORD_FIELDS(AtomicOperationResultsJSON,
                 jsonrec::F("results", &AtomicOperationResultsJSON::Results))
KX_RECORD_FIELDS(CountBoundedResult, jsonrec::F("Count", &CountBoundedResult::Count),
                 jsonrec::F("Partial", &CountBoundedResult::Partial))
KX_RECORD_FIELDS(SortField, jsonrec::F("Field", &SortField::Field),
                 jsonrec::F("Order", &SortField::Order))
KX_RECORD_FIELDS(SweepStats, jsonrec::F("Examined", &SweepStats::Examined),
                 jsonrec::F("Deleted", &SweepStats::Deleted), jsonrec::F("Done", &SweepStats::Done))
KX_RECORD_FIELDS(EngineStats, jsonrec::F("DiskSize", &EngineStats::DiskSize),
                 jsonrec::F("DocumentCount", &EngineStats::DocumentCount),
                 jsonrec::F("LastCompaction", &EngineStats::LastCompaction),
                 jsonrec::F("CompactionStatus", &EngineStats::CompactionStatus))
KX_RECORD_FIELDS(IndexDescription, jsonrec::F("Name", &IndexDescription::Name),
                 jsonrec::F("Field", &IndexDescription::Field),
                 jsonrec::F("Fields", &IndexDescription::Fields),
                 jsonrec::F("Type", &IndexDescription::Type),
                 jsonrec::F("Language", &IndexDescription::Language),
                 jsonrec::F("State", &IndexDescription::State))
KX_RECORD_FIELDS(IndexStatus, jsonrec::F("Name", &IndexStatus::Name),
                 jsonrec::F("State", &IndexStatus::State),
                 jsonrec::F("DocumentsProcessed", &IndexStatus::DocumentsProcessed),
                 jsonrec::F("DocumentsTotal", &IndexStatus::DocumentsTotal),
                 jsonrec::F("Error", &IndexStatus::Error),
                 jsonrec::F("StartedAt", &IndexStatus::StartedAt),
                 jsonrec::F("FinishedAt", &IndexStatus::FinishedAt))
KX_RECORD_FIELDS(QueryPlanSummary, jsonrec::F("Strategy", &QueryPlanSummary::Strategy),
                 jsonrec::F("IndexName", &QueryPlanSummary::IndexName),
                 jsonrec::F("IndexSorted", &QueryPlanSummary::IndexSorted),
                 jsonrec::F("Explanation", &QueryPlanSummary::Explanation),
                 jsonrec::F("Warnings", &QueryPlanSummary::Warnings),
                 jsonrec::F("Resumable", &QueryPlanSummary::Resumable),
                 jsonrec::F("Residual", &QueryPlanSummary::Residual),
                 jsonrec::F("Fallback", &QueryPlanSummary::Fallback))
KX_RECORD_FIELDS(FinderStats, jsonrec::F("QueryPlanningTime", &FinderStats::QueryPlanningTime),
                 jsonrec::F("QueryScanningTime", &FinderStats::QueryScanningTime),
                 jsonrec::F("QueryExecutionTime", &FinderStats::QueryExecutionTime),
                 jsonrec::F("TotalTimeTaken", &FinderStats::TotalTimeTaken),
                 jsonrec::F("DocumentsScanned", &FinderStats::DocumentsScanned),
                 jsonrec::F("DocumentsReturned", &FinderStats::DocumentsReturned),
                 jsonrec::F("PlanWarnings", &FinderStats::PlanWarnings),
                 jsonrec::F("Truncated", &FinderStats::Truncated),
                 jsonrec::F("TruncationReason", &FinderStats::TruncationReason),
                 jsonrec::F("HasMore", &FinderStats::HasMore),
                 jsonrec::F("RequestedLimit", &FinderStats::RequestedLimit),
                 jsonrec::F("EffectiveLimit", &FinderStats::EffectiveLimit),
                 jsonrec::F("Strategy", &FinderStats::Strategy),
                 jsonrec::F("IndexName", &FinderStats::IndexName),
                 jsonrec::F("IndexSorted", &FinderStats::IndexSorted),
                 jsonrec::F("Continuation", &FinderStats::Continuation))
KX_RECORD_FIELDS(ClusterNode, jsonrec::F("ID", &ClusterNode::ID),
                 jsonrec::F("Address", &ClusterNode::Address),
                 jsonrec::F("IsLeader", &ClusterNode::IsLeader),
                 jsonrec::F("IsVoter", &ClusterNode::IsVoter),
                 jsonrec::F("LastContact", &ClusterNode::LastContact),
                 jsonrec::F("Stats", &ClusterNode::Stats))
KX_RECORD_FIELDS(ServerStatus, jsonrec::F("Mode", &ServerStatus::Mode),
                 jsonrec::F("ServerID", &ServerStatus::ServerID),
                 jsonrec::F("Version", &ServerStatus::Version),
                 jsonrec::F("IsLeader", &ServerStatus::IsLeader),
                 jsonrec::F("LeaderID", &ServerStatus::LeaderID),
                 jsonrec::F("LeaderAddress", &ServerStatus::LeaderAddress),
                 jsonrec::F("Nodes", &ServerStatus::Nodes),
                 jsonrec::F("ServerTime", &ServerStatus::ServerTime),
                 jsonrec::F("Success", &ServerStatus::Success),
                 jsonrec::F("ErrorMessage", &ServerStatus::ErrorMessage),
                 jsonrec::F("Stats", &ServerStatus::Stats))

// Records whose whole JSON form is their table. Templates, so that both
// nlohmann::json and nlohmann::ordered_json work.
template <class R>
concept TableRecord = jsonrec::HasRecordFields<R> && !std::is_same_v<R, DocumentMetadata> &&
                      !std::is_same_v<R, ExportedCursor>;

template <class J, TableRecord R>
void to_json(J& j, const R& v) {
  j = J::object();
  jsonrec::WriteFields<RecordCodec>(j, v, jsonrec::FieldsOf<R>());
}
template <class J, TableRecord R>
void from_json(const J& j, R& v) {
  v = {};
  jsonrec::ReadFields<RecordCodec>(j, v, jsonrec::FieldsOf<R>());
}

// DocumentMetadata: "ext" holds raw JSON text, embedded as it is.
template <class J>
void to_json(J& j, const DocumentMetadata& v) {
  j = J::object();
  jsonrec::WriteFields<RecordCodec>(j, v, jsonrec::FieldsOf<DocumentMetadata>());
  if (!v.Extended.empty()) j["ext"] = J::parse(v.Extended);
}
template <class J>
void from_json(const J& j, DocumentMetadata& v) {
  v = {};
  jsonrec::ReadFields<RecordCodec>(j, v, jsonrec::FieldsOf<DocumentMetadata>());
  if (const J* m = platform::JsonMember(j, "ext"); m && !m->is_null()) v.Extended = m->dump();
}

// ExportedCursor: "docs", written first, holds each document's bytes in
// standard base64.
template <class J>
void to_json(J& j, const ExportedCursor& v) {
  j = J::object();
  J docs = J::array();
  for (const auto& d : v.Docs) docs.push_back(platform::Base64Encode(d));
  j["docs"] = std::move(docs);
  jsonrec::WriteFields<RecordCodec>(j, v, jsonrec::FieldsOf<ExportedCursor>());
}
template <class J>
void from_json(const J& j, ExportedCursor& v) {
  v = {};
  if (const J* m = platform::JsonMember(j, "docs"); m && !m->is_null()) {
    for (const auto& d : m->template get<std::vector<std::string>>()) {
      auto raw = platform::Base64Decode(d);
      if (!raw)
        throw std::invalid_argument("illegal base64 data in \"docs\": " + raw.error().Message());
      v.Docs.push_back(std::move(*raw));
    }
  }
  jsonrec::ReadFields<RecordCodec>(j, v, jsonrec::FieldsOf<ExportedCursor>());
}

}  // namespace quilla
