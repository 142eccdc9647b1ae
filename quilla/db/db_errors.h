// The database core's one way of making and wrapping errors, and its
// context default.
//
// wrapErr passes seven sentinels through unchanged (ErrDocumentNotFound,
// ErrEngineClosed, ErrDocumentExists, ErrDocumentMissing,
// ErrTransactionClosed, ErrNestedTransaction, ErrTransactionCommitFailed,
// also when they are wrapped inside the error), so the server can compare
// them; an error record keeps its own message and cause (the detail text is
// not used); any other error gets the formatted message and becomes the
// cause; no error gives a fresh record with the formatted message.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "quilla/errors.h"

namespace quilla::db {

// An error record whose message is the formatted text, wrapping nothing.
template <class... Args>
platform::Error newErr(std::string_view format, Args&&... args) {
  return NewError(platform::Sprintf(format, std::forward<Args>(args)...));
}

// Whether err is, or wraps, one of the seven pass-through sentinels.
bool isPassThroughSentinel(const platform::Error& err);

template <class... Args>
platform::Error wrapErr(const platform::Error& err, std::string_view format, Args&&... args) {
  if (err && isPassThroughSentinel(err)) return err;
  if (!err) return newErr(format, std::forward<Args>(args)...);
  auto parts = WrapError(err, format, std::forward<Args>(args)...);
  return NewError(std::move(parts.message), std::move(parts.cause));
}

// A null context stands for a background context that never ends.
inline platform::Ctx ensureCtx(const platform::Ctx& ctx) {
  return ctx ? ctx : platform::Background();
}

}  // namespace quilla::db
