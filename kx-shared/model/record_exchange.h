// The records' part of the configuration backup:
//
// - ImportLog / LogLine: the log of a restore or an import.
// - Exchangeable: the backup contract of one record kind; ExchangeRegistry
//   maps record names ("Users", "VFS") to them. The program owns one
//   registry, fills it once at start and hands it to the backup.
// - restoreRecords: save records one by one, log and count the failures.
//
// Thread-safety: the registry is safe for concurrent use; ImportLog is a
// plain value owned by one restore.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kx-shared/model/record_json.h"
#include "platform/errors.h"
#include "platform/json.h"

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

class ExchangeRegistry {
 public:
  // Registers impl under name, replacing an earlier one.
  void Register(const std::string& name, std::shared_ptr<Exchangeable> impl);
  // The implementation registered under name, or null.
  std::shared_ptr<Exchangeable> Lookup(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Exchangeable>, std::less<>> entries_;
};

// The records' stored forms as one JSON array text.
template <class T>
platform::Result<std::optional<std::string>> BackupArray(const std::vector<T>& records) {
  Doc arr = Doc::array();
  for (const auto& r : records) {
    auto d = EncodeDoc(r);
    if (!d) return platform::Fail(d.error());
    arr.push_back(std::move(*d));
  }
  auto text = platform::MarshalJson(arr);
  if (!text) return platform::Fail(text.error());
  return std::optional<std::string>(*text);
}

// The records of a backup: data read as a JSON array of records. When it
// cannot be read, the log line (level "error", site, "cannot unmashal " +
// kind, the reason) is added and the reason returned.
template <class T>
platform::Result<std::vector<T>> RestoreArray(std::string_view data, std::string_view site,
                                              std::string_view kind, ImportLog& log) {
  std::vector<T> records;
  try {
    Doc arr = Doc::parse(data);
    if (!arr.is_array()) {
      throw std::runtime_error("json: cannot unmarshal into a list of " + std::string(kind));
    }
    for (const auto& d : arr) {
      T r;
      from_json(d, r);
      records.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    log.Add("error", std::string(site), "cannot unmashal " + std::string(kind), e.what());
    return platform::Fail(platform::errors::New(e.what()));
  }
  return records;
}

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

}  // namespace kxshared::model
