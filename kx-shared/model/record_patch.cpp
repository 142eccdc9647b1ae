#include "kx-shared/model/record_patch.h"

namespace kxshared::model {
namespace {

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
