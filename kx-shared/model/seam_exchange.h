// Stand-in seam for the configuration-backup services and the JSON patching
// helper of the data model's shared services (owned by the configuration
// subsystem, built later), with what the account records need:
//
// - ImportLog / LogLine: the log of a restore or an import.
// - Exchangeable and its registry: the backup contract of one record kind,
//   registered under its name ("Users", "VFS") once at program start.
// - restoreRecords: save records one by one, log and count the failures.
// - ApplyPatchMap: merge a partial JSON object into a record.
//
// Thread-safety: the registry is safe for concurrent use; ImportLog is a
// plain value owned by one restore.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx-shared/model/seam_kv.h"
#include "platform/errors.h"

namespace kxshared::model {

struct LogLine {
  std::string level;
  std::string vSite;
  std::string msg;
  std::string more;
};

struct ImportLog {
  std::vector<LogLine> messages;
  void Add(std::string level, std::string vSite, std::string msg, std::string more = {}) {
    messages.push_back({std::move(level), std::move(vSite), std::move(msg), std::move(more)});
  }
};

// The partial-restore failure: "%d of %d records could not be restored".
class PartialRestoreError final : public platform::ErrorNode {
 public:
  PartialRestoreError(int failed, int total) : failed_(failed), total_(total) {}
  std::string Message() const override;
  int Failed() const { return failed_; }
  int Total() const { return total_; }

 private:
  int failed_, total_;
};

class Exchangeable {
 public:
  virtual ~Exchangeable() = default;
  // JSON bytes of the site's records (site empty: installation-wide scope),
  // or nullopt when there is nothing to write.
  virtual platform::Result<std::optional<std::string>> backup(std::string_view site) = 0;
  virtual platform::Status cleanup() = 0;
  virtual platform::Status restore(std::string_view site, std::string_view data,
                                   std::string_view version, ImportLog& log) = 0;
};

void RegisterExchangeable(const std::string& name, std::shared_ptr<Exchangeable> impl);
std::shared_ptr<Exchangeable> LookupExchangeable(std::string_view name);

// Saves each record with save; each failure adds the line (level "error",
// site, "cannot save <kind> <id>", error text) and the others are still
// saved. Returns a PartialRestoreError when any failed.
template <class R>
platform::Status restoreRecords(std::vector<R>& records, std::string_view kind,
                                std::string_view site, ImportLog& log,
                                const std::function<std::string(const R&)>& idOf,
                                const std::function<platform::Status(R&)>& save) {
  int failed = 0;
  for (R& r : records) {
    if (auto st = save(r); !st) {
      ++failed;
      log.Add("error", std::string(site), "cannot save " + std::string(kind) + " " + idOf(r),
              st.error().Message());
    }
  }
  if (failed > 0) {
    return platform::Fail(platform::Error(
        std::make_shared<PartialRestoreError>(failed, static_cast<int>(records.size()))));
  }
  return {};
}

// Merges patch into target: null values are dropped at every depth, objects
// merge key by key, scalars and lists replace.
void MergePatchDoc(Doc& target, const Doc& patch);

// Record -> JSON object, merge, JSON -> record. A missing patch fails with
// "patch map cannot be nil". ToJSON/FromJSON errors are returned.
template <class T>
platform::Status ApplyPatchMap(T& record, const Doc* patch) {
  if (patch == nullptr) return platform::Fail(platform::errors::New("patch map cannot be nil"));
  try {
    Doc j = record;
    MergePatchDoc(j, *patch);
    T out = record;
    from_json(j, out);
    record = std::move(out);
    return {};
  } catch (const std::exception& e) {
    return platform::Fail(platform::errors::New(e.what()));
  }
}

}  // namespace kxshared::model
