// ScrollerImpl: walks a collection's documents in id order (ascending byte order
// of the ids), one document or one page at a time, forwards and backwards,
// and jumps to an id. It remembers only the key of its current document, a
// direction and two cached look-ahead answers; every move opens a fresh,
// bounded walk of the engine just past the current position, so nothing is
// held between calls and no lock is taken. Each move sees the committed
// store of that moment: a document that stays in place is never returned
// twice in one direction and never skipped.
//
// Moves:
// - Next/Prev return the next live document in their direction, or
//   ErrDocumentNotFound at the end. A single move steps past an undecodable
//   stored value and fails with its decoding error ("failed to decode raw
//   JSON into document: ..."); the next move continues after it. Expired
//   documents not yet removed are skipped.
// - NextN/PrevN return up to n live documents (n capped at the database's
//   hard result limit; PrevN in descending id order); the end is an empty
//   page, not an error; a count of 0 or less is an empty page at once. A page
//   meeting an undecodable value fails whole and moves nothing.
// - After Next/NextN that found nothing the scroller turns backwards (so
//   HasNext is false and Prev continues from where it stood); after Prev/
//   PrevN that found nothing it stands at the start, forwards.
// - HasNext/HasPrev look at keys only (an expired document still counts) and
//   cache the answer until the next move; HasNext is false while the
//   direction is backwards, HasPrev false at the start.
// - Goto(id) stands on the id's key whether or not it exists (answering
//   whether it does): the next Next starts after it, the next Prev before it.
// - First/Last go to the start (forwards) or the end (backwards).
// On a closed engine the moves fail with ErrEngineClosed and HasNext,
// HasPrev and Goto answer false.
//
// Range scrollers (newScrollerRange) see only ids from low (inclusive) to
// high (inclusive; ids that continue high are outside); an empty bound is
// open. Goto may still stand outside the range.
//
// Thread-safety: one caller at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/tribool.h"
#include "platform/context.h"
#include "quilla/db/database.h"
#include "quilla/document.h"
#include "quilla/scroller.h"

namespace quilla::db {

class ScrollerImpl final : public Scroller {
 public:
  ScrollerImpl(platform::Ctx ctx, DatabaseImplPtr db, std::string_view coll);

  void Close() override {}
  void First() override;
  bool Goto(std::string_view id) override;
  bool HasNext() override;
  bool HasPrev() override;
  void Last() override;
  platform::Result<DocumentPtr> Next() override;
  platform::Result<std::vector<DocumentPtr>> NextN(int n) override;
  platform::Result<DocumentPtr> Prev() override;
  platform::Result<std::vector<DocumentPtr>> PrevN(int n) override;

  // Sets the id range (empty: open).
  void setRange(std::string_view lowID, std::string_view highID);

 private:
  platform::Result<DocumentPtr> step(bool forward);
  platform::Result<std::vector<DocumentPtr>> page(int n, bool forward);
  bool probe(bool forward);
  std::string lowerKey() const { return rangeLow_.empty() ? prefix_ : rangeLow_; }
  std::string upperKey() const;
  // The window ahead ([start, end)) or behind (exclusive start, inclusive
  // end, descending).
  std::pair<std::string, std::string> window(bool forward) const;

  platform::Ctx ctx_;
  DatabaseImplPtr db_;
  std::string prefix_;
  std::string rangeLow_;
  std::string rangeHigh_;
  std::string position_;
  bool direction_ = true;  // forwards
  kitbag::AtomicTriBool hasNext_;
  kitbag::AtomicTriBool hasPrev_;
};

std::unique_ptr<Scroller> newScroller(const platform::Ctx& ctx, DatabaseImplPtr db,
                                      std::string_view coll);
std::unique_ptr<Scroller> newScrollerRange(const platform::Ctx& ctx, DatabaseImplPtr db,
                                           std::string_view coll, std::string_view lowID,
                                           std::string_view highID);

}  // namespace quilla::db
