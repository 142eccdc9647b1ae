#include "kx-shared/model/message_refs.h"

#include <gtest/gtest.h>

namespace kxshared::model {
namespace {

TEST(MessageRefs, FillTheDefaultTextAndKeepTheRawParameter) {
  MessageRef r = passwordMinLengthRef(12);
  EXPECT_EQ(r.Code, "model.password.minLength");
  EXPECT_EQ(r.Default, "The password minimum length must be: 12");
  EXPECT_EQ(r.Params, (MessageParams{{"minLength", 12}}));

  platform::Error e = scriptDeleteReferencedByUserConfigError("bo\"b");
  const auto* ui = e.As<UIError>();
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->HTTPResponseCode(), 400);
  EXPECT_EQ(e.Message(),
            "unable to delete this script, it is referenced in configuration for user \"bo\\\"b\"");
  EXPECT_EQ(ui->MessageRef().Params, (MessageParams{{"userId", "bo\"b"}}));
  EXPECT_TRUE(ui->Unwrap().empty());
}

TEST(ValidateEmptyOrIPAddr, AcceptsOnlyEmptyOrLiteralAddresses) {
  for (const char* ok : {"", "10.0.0.1", "::1"}) EXPECT_TRUE(validateEmptyOrIPAddr(ok)) << ok;
  for (const char* bad : {"10.0.0.0/8", "fe80::1%3", "localhost", " 10.0.0.1"}) {
    EXPECT_FALSE(validateEmptyOrIPAddr(bad)) << bad;
  }
}

}  // namespace
}  // namespace kxshared::model
