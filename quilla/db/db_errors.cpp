#include "quilla/db/db_errors.h"

namespace quilla::db {

bool isPassThroughSentinel(const platform::Error& err) {
  for (const auto* s :
       {&ErrDocumentNotFound, &ErrEngineClosed, &ErrDocumentExists, &ErrDocumentMissing,
        &ErrTransactionClosed, &ErrNestedTransaction, &ErrTransactionCommitFailed}) {
    if (err.Is(*s)) return true;
  }
  return false;
}

}  // namespace quilla::db
