#include "quillasrv/client/local_objects.h"

#include "quilla/result_cursor.h"
#include "quilla/envelope.h"
#include "quilla/query_builder_impl.h"
#include "quilla/write_options.h"
#include "quilla/errors.h"

namespace quillasrv::client {

using platform::Fail;
using platform::Result;

bool IsValidJSON(std::string_view bytes) { return quilla::isValidStoredJSON(bytes); }

Result<quilla::DocumentPtr> NewDocumentFromJSON(std::string body) {
  auto doc = quilla::NewDocumentFromJSON(body);
  if (!doc) return Fail(doc.error());
  return quilla::DocumentPtr(std::move(*doc));
}

quilla::CursorPtr NewCursor(std::vector<quilla::DocumentPtr> docs, std::vector<std::string> ids,
                            std::shared_ptr<const quilla::TransactionalCollection> collection,
                            std::shared_ptr<logweave::Logger> logger) {
  return quilla::NewCursor(std::move(docs), std::move(ids), std::move(collection),
                               std::move(logger));
}

quilla::SetOptionsPtr NewSetOptions() { return quilla::SetOpt(); }

std::unique_ptr<quilla::QueryBuilder> NewLocalQueryBuilder() {
  return std::make_unique<quilla::QueryBuilderImpl>();
}

Result<std::string> EncodeConditionGroup(const quilla::ConditionGroupPtr& cond) {
  if (!cond) return std::string();
  if (auto* ex = dynamic_cast<const quilla::ConditionGroupImpl*>(cond.get())) {
    std::string out;
    if (auto st = quilla::conditionGroupToQueryGroup(out, *ex); !st) return Fail(st.error());
    return out;
  }
  return Fail(platform::errors::New("conditions must be built with the query builder"));
}

}  // namespace quillasrv::client
