#include "quillasrv/client/local_objects.h"

#include "quilla/db/cursor.h"
#include "quilla/db/envelope.h"
#include "quilla/db/query_builder_ex.h"
#include "quilla/db/write_options.h"
#include "quilla/errors.h"

namespace quillasrv::client {

using platform::Fail;
using platform::Result;

bool IsValidJSON(std::string_view bytes) { return quilla::db::isValidJSON(bytes); }

Result<quilla::DocumentPtr> NewDocumentFromJSON(std::string body) {
  auto doc = quilla::db::NewDocumentFromJSON(body);
  if (!doc) return Fail(doc.error());
  return quilla::DocumentPtr(std::move(*doc));
}

quilla::CursorPtr NewCursor(std::vector<quilla::DocumentPtr> docs, std::vector<std::string> ids,
                            std::shared_ptr<const quilla::TransactionalCollection> collection,
                            std::shared_ptr<logweave::Logger> logger) {
  return quilla::db::NewCursor(std::move(docs), std::move(ids), std::move(collection),
                               std::move(logger));
}

quilla::SetOptionsPtr NewSetOptions() { return quilla::db::SetOpt(); }

std::unique_ptr<quilla::QueryBuilder> NewLocalQueryBuilder() {
  return std::make_unique<quilla::db::queryBuilderEx>();
}

Result<std::string> EncodeConditionGroup(const quilla::ConditionGroupPtr& cond) {
  if (!cond) return std::string();
  if (auto* ex = dynamic_cast<const quilla::db::conditionGroupEx*>(cond.get())) {
    std::string out;
    if (auto st = quilla::db::conditionGroupToQueryGroup(out, *ex); !st) return Fail(st.error());
    return out;
  }
  return Fail(platform::errors::New("conditions must be built with the query builder"));
}

}  // namespace quillasrv::client
