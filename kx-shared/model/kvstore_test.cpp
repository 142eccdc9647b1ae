#include "kx-shared/model/kvstore.h"

#include <gtest/gtest.h>

namespace kxshared::model {
namespace {

TEST(IsQuillaInsertConflict, ByIdentityThroughWrappingOrByText) {
  using platform::Error;
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"no error", Error(), false},
      {"the sentinel", quilla::ErrDocumentExists, true},
      {"wrapped by a failed insert", InsertFailure("db", "c", "k", quilla::ErrDocumentExists),
       true},
      {"relayed as text",
       platform::errors::New("rpc error: code = AlreadyExists desc = cannot insert, document "
                             "already exists"),
       true},
      {"another database error", quilla::ErrDocumentMissing, false},
      {"wrapped other error", InsertFailure("db", "c", "k", platform::errors::New("disk full")),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsQuillaInsertConflict(c.err), c.want) << c.name;
  EXPECT_EQ(InsertFailure("db", "c\"x", "k", quilla::ErrDocumentExists).Message(),
            "failed to insert document db=\"db\" collection=\"c\\\"x\" key=\"k\": cannot insert, "
            "document already exists");
}

}  // namespace
}  // namespace kxshared::model
