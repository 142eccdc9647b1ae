// Conversion between records and their JSON documents without letting the
// JSON library's exceptions escape.
//
// Thread-safety: pure functions.
#pragma once

#include <exception>
#include <string>

#include "kx-shared/model/seam_kv.h"
#include "platform/errors.h"

namespace kxshared::model {

template <class T>
platform::Result<T> DecodeDoc(const Doc& d) {
  try {
    T out;
    from_json(d, out);
    return out;
  } catch (const std::exception& e) {
    return platform::Fail(platform::errors::New(e.what()));
  }
}

template <class T>
platform::Result<Doc> EncodeDoc(const T& v) {
  try {
    Doc d;
    to_json(d, v);
    return d;
  } catch (const std::exception& e) {
    return platform::Fail(platform::errors::New(e.what()));
  }
}

}  // namespace kxshared::model
