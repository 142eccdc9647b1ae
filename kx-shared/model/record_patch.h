// Merging a partial JSON object (a REST patch) into a record.
//
// Thread-safety: pure functions.
#pragma once

#include <exception>

#include "kx-shared/model/record_json.h"
#include "platform/errors.h"

namespace kxshared::model {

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

// Encodes source as JSON and decodes that into target; either failure is
// returned, and target may then be partly filled.
template <class S, class T>
platform::Status remarshalInto(const S& source, T& target) {
  try {
    Doc j = source;
    from_json(j, target);
    return {};
  } catch (const std::exception& e) {
    return platform::Fail(platform::errors::New(e.what()));
  }
}

}  // namespace kxshared::model
