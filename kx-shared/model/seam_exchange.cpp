#include "kx-shared/model/seam_exchange.h"

#include <map>
#include <mutex>

namespace kxshared::model {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Exchangeable>, std::less<>> entries;
};

Registry& Reg() {
  static auto* r = new Registry();
  return *r;
}

void DropNulls(Doc& d) {
  if (!d.is_object()) return;
  for (auto it = d.begin(); it != d.end();) {
    if (it->is_null()) {
      it = d.erase(it);
    } else {
      DropNulls(*it);
      ++it;
    }
  }
}

}  // namespace

std::string PartialRestoreError::Message() const {
  return platform::Sprintf("%d of %d records could not be restored", failed_, total_);
}

void RegisterExchangeable(const std::string& name, std::shared_ptr<Exchangeable> impl) {
  std::lock_guard lk(Reg().mu);
  Reg().entries[name] = std::move(impl);
}

std::shared_ptr<Exchangeable> LookupExchangeable(std::string_view name) {
  std::lock_guard lk(Reg().mu);
  auto it = Reg().entries.find(name);
  return it == Reg().entries.end() ? nullptr : it->second;
}

void MergePatchDoc(Doc& target, const Doc& patch) {
  if (!patch.is_object() || !target.is_object()) {
    Doc p = patch;
    DropNulls(p);
    target = std::move(p);
    return;
  }
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_null()) continue;
    auto dst = target.find(it.key());
    if (dst != target.end() && dst->is_object() && it->is_object()) {
      MergePatchDoc(*dst, *it);
    } else {
      Doc v = *it;
      DropNulls(v);
      target[it.key()] = std::move(v);
    }
  }
}

}  // namespace kxshared::model
