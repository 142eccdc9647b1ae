// The result cursor: an in-memory, already materialised list of documents
// with their ids, walked by a position, and its transferable export.
//
// Position rules: a new cursor stands before the first document (-1). Next
// and Previous move one step and say whether they moved; Previous never goes
// back to -1; RewindToEnd stands one past the last document so that Previous
// then visits every document backwards. ID, Doc, JSON, Map and Decode answer
// only on a document ("cursor position out of bounds" otherwise). A context
// attached with WithContext that has ended stops Next and Previous, and its
// error is kept for Err, ForEach and Batch.
//
// Deriving: SortBy, Filter, Limit and Skip return new cursors standing at -1
// (Limit and Skip share the receiver's storage and copy nothing; a count of 0
// or less returns the receiver itself). Close empties the cursor but Count
// keeps reporting how many documents it was built with.
//
// ExportedCursor JSON: {"docs": [base64 of each stored envelope], "docIDs":
// [ids]}; NewCursorFromExport reads it back.
//
// Failures are logged at error level to the cursor's logger (service
// "quilladb", the collection's "DB" and "Coll").
//
// Thread-safety: safe for concurrent use; a read/write lock guards the
// state. ForEach and Batch hold no lock while their callback runs (it may use
// the cursor); Filter holds the read lock across its callbacks, so its
// callback must not move or close the same cursor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logweave/logger.h"
#include "platform/errors.h"
#include "quilla/collection.h"
#include "quilla/cursor.h"
#include "quilla/document.h"

namespace quilla {

// A cursor over documents and their ids (same length, same order). A null
// logger makes the cursor use a discard logger of its own, closed by Close.
// The collection (may be null) names the database and collection in log
// entries.
CursorPtr NewCursor(std::vector<DocumentPtr> docs, std::vector<std::string> ids,
                    std::shared_ptr<const TransactionalCollection> collection,
                    std::shared_ptr<logweave::Logger> logger);

// A cursor rebuilt from an exported result set. Fails with "mismatched
// document and ID lengths" when the two lists differ in length, and refuses
// the whole export when one of its documents does not decode (a result set
// is never handed on with documents silently missing).
platform::Result<CursorPtr> NewCursorFromExport(
    const ExportedCursor& exported, std::shared_ptr<const TransactionalCollection> collection,
    std::shared_ptr<logweave::Logger> logger);

}  // namespace quilla
