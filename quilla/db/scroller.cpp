#include "quilla/db/scroller.h"

#include <algorithm>

#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"

namespace quilla::db {

using platform::Ctx;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

ScrollerImpl::ScrollerImpl(Ctx ctx, DatabaseImplPtr db, std::string_view coll)
    : ctx_(ensureCtx(ctx)), db_(std::move(db)), prefix_(makeCollDocumentPrefixForEngine(coll)) {}

std::unique_ptr<Scroller> newScroller(const Ctx& ctx, DatabaseImplPtr db, std::string_view coll) {
  return std::make_unique<ScrollerImpl>(ctx, std::move(db), coll);
}

std::unique_ptr<Scroller> newScrollerRange(const Ctx& ctx, DatabaseImplPtr db,
                                           std::string_view coll, std::string_view lowID,
                                           std::string_view highID) {
  auto s = std::make_unique<ScrollerImpl>(ctx, std::move(db), coll);
  s->setRange(lowID, highID);
  return s;
}

void ScrollerImpl::setRange(std::string_view lowID, std::string_view highID) {
  rangeLow_ = lowID.empty() ? std::string() : prefix_ + std::string(lowID);
  rangeHigh_ = highID.empty() ? std::string() : prefix_ + std::string(highID) + '\0';
}

std::string ScrollerImpl::upperKey() const {
  if (!rangeHigh_.empty()) return rangeHigh_;
  std::string k = prefix_;
  k.back() = '\x20';  // the first key past every document key of the collection
  return k;
}

std::pair<std::string, std::string> ScrollerImpl::window(bool forward) const {
  if (forward) return {position_.empty() ? lowerKey() : keyAfter(position_), upperKey()};
  return {position_.empty() ? upperKey() : position_, lowerKey()};
}

void ScrollerImpl::First() {
  position_.clear();
  direction_ = true;
  hasNext_.Store(kitbag::kTriBoolUnknown);
  hasPrev_.Store(kitbag::kTriBoolUnknown);
}

void ScrollerImpl::Last() {
  position_.clear();
  direction_ = false;
  hasNext_.Store(kitbag::kTriBoolUnknown);
  hasPrev_.Store(kitbag::kTriBoolUnknown);
}

bool ScrollerImpl::Goto(std::string_view id) {
  if (id.empty()) {
    First();
    return false;
  }
  position_ = prefix_ + std::string(id);
  direction_ = true;
  hasNext_.Store(kitbag::kTriBoolUnknown);
  hasPrev_.Store(kitbag::kTriBoolUnknown);
  if (db_->engineClosed()) return false;
  auto found = db_->engine()->Exists(ctx_, position_);
  return found && *found;
}

bool ScrollerImpl::probe(bool forward) {
  if (db_->engineClosed()) return false;
  auto [from, to] = window(forward);
  bool found = false;
  auto st = iterateEngineKeys(ctx_, *db_->engine(), from, to, !forward,
                              [&](std::string_view) -> Result<bool> {
                                found = true;
                                return false;
                              });
  return st && found;
}

bool ScrollerImpl::HasNext() {
  if (!direction_) return false;
  if (!hasNext_.IsUnknown()) return hasNext_.IsTrue();
  if (db_->engineClosed()) return false;
  bool answer = probe(true);
  hasNext_.SetBool(answer);
  return answer;
}

bool ScrollerImpl::HasPrev() {
  if (direction_ && position_.empty()) return false;
  if (!hasPrev_.IsUnknown()) return hasPrev_.IsTrue();
  if (db_->engineClosed()) return false;
  bool answer = probe(false);
  hasPrev_.SetBool(answer);
  return answer;
}

Result<DocumentPtr> ScrollerImpl::step(bool forward) {
  if (db_->engineClosed()) return Fail(ErrEngineClosed);
  for (;;) {
    auto [from, to] = window(forward);
    std::string key, value;
    bool found = false, more = false;
    auto visit = [&](std::string_view k, std::string_view v) -> Result<bool> {
      if (found) {
        more = true;
        return false;
      }
      found = true;
      key.assign(k);
      value.assign(v);
      return true;
    };
    Status st = forward ? db_->engine()->Iterate(ctx_, from, to, visit)
                        : db_->engine()->IterateReverse(ctx_, from, to, visit);
    if (!st) return Fail(wrapErr(st.error(), "error iterating through collection documents"));

    if (!found) {
      if (forward) {
        direction_ = false;
        hasNext_.SetBool(false);
      } else {
        direction_ = true;
        position_.clear();
        hasPrev_.SetBool(false);
      }
      return Fail(ErrDocumentNotFound);
    }
    position_ = std::move(key);
    direction_ = forward;
    (forward ? hasNext_ : hasPrev_).SetBool(more);
    (forward ? hasPrev_ : hasNext_).Store(kitbag::kTriBoolUnknown);
    auto doc = NewDocumentFromRawBytes(value);
    if (!doc) return Fail(wrapErr(doc.error(), "error parsing document"));
    if ((*doc)->Expired()) continue;
    return DocumentPtr(*doc);
  }
}

Result<std::vector<DocumentPtr>> ScrollerImpl::page(int n, bool forward) {
  std::vector<DocumentPtr> docs;
  if (n <= 0) return docs;
  if (db_->engineClosed()) return Fail(ErrEngineClosed);
  int64_t size = n;
  if (int64_t hard = db_->ResultSetHardLimit(); hard > 0) size = std::min(size, hard);

  auto [from, to] = window(forward);
  std::string lastKey;
  bool more = false;
  platform::Error decodeErr;
  auto visit = [&](std::string_view k, std::string_view v) -> Result<bool> {
    if (static_cast<int64_t>(docs.size()) >= size) {
      more = true;
      return false;
    }
    auto doc = NewDocumentFromRawBytes(v);
    if (!doc) {
      decodeErr = wrapErr(doc.error(), "error parsing document");
      return Fail(decodeErr);
    }
    if ((*doc)->Expired()) return true;
    docs.push_back(*doc);
    lastKey.assign(k);
    return true;
  };
  Status st = forward ? db_->engine()->Iterate(ctx_, from, to, visit)
                      : db_->engine()->IterateReverse(ctx_, from, to, visit);
  if (!st || decodeErr) {
    return Fail(wrapErr(decodeErr ? decodeErr : st.error(),
                        "error iterating through collection documents"));
  }

  if (!docs.empty()) {
    position_ = std::move(lastKey);
    direction_ = forward;
    (forward ? hasNext_ : hasPrev_).SetBool(more);
    (forward ? hasPrev_ : hasNext_).Store(kitbag::kTriBoolUnknown);
  } else if (forward) {
    direction_ = false;
    hasNext_.SetBool(false);
  } else {
    direction_ = true;
    position_.clear();
    hasPrev_.SetBool(false);
  }
  return docs;
}

Result<DocumentPtr> ScrollerImpl::Next() { return step(true); }
Result<DocumentPtr> ScrollerImpl::Prev() { return step(false); }
Result<std::vector<DocumentPtr>> ScrollerImpl::NextN(int n) { return page(n, true); }
Result<std::vector<DocumentPtr>> ScrollerImpl::PrevN(int n) { return page(n, false); }

}  // namespace quilla::db
