#include "quilla/write_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace quilla {
namespace {

TEST(WriteOptions, DefaultsAndChaining) {
  auto o = SetOpt();
  EXPECT_EQ(o->Mode(), SetMode::Upsert);
  EXPECT_FALSE(o->IsInsert());
  EXPECT_EQ(o->TTL().count(), 0);
  EXPECT_EQ(o->ExtMeta(), "");

  auto same = o->WithMode(SetMode::Insert)->WithTTL(std::chrono::seconds(30));
  EXPECT_EQ(same.get(), o.get());
  EXPECT_TRUE(o->IsInsert());
  EXPECT_EQ(o->TTL(), std::chrono::seconds(30));
  EXPECT_EQ(o->ExtMeta(), "");
  o->WithMode(SetMode::Update);
  EXPECT_FALSE(o->IsInsert());
}

TEST(WriteOptions, ExtendedMetadata) {
  auto o = SetOpt();
  o->WithExtMeta(Any{{"owner", "x"}});
  EXPECT_EQ(o->ExtMeta(), R"({"owner":"x"})");
  o->WithExtMeta(Any{{"html", "<&>"}});
  EXPECT_EQ(o->ExtMeta(), R"({"html":"\u003c\u0026\u003e"})");
  // A value the JSON writer cannot encode changes nothing.
  o->WithExtMeta(Any(std::nan("")));
  EXPECT_EQ(o->ExtMeta(), R"({"html":"\u003c\u0026\u003e"})");
  o->WithExtMeta(nullptr);
  EXPECT_EQ(o->ExtMeta(), "");
  o->WithExtMetaJSON("not checked");
  EXPECT_EQ(o->ExtMeta(), "not checked");
}

TEST(WriteOptions, SharedBetweenThreads) {
  auto o = SetOpt();
  std::thread w([&] {
    for (int i = 0; i < 1000; ++i) o->WithTTL(std::chrono::nanoseconds(i))->WithExtMeta(Any(i));
  });
  for (int i = 0; i < 1000; ++i) {
    (void)o->TTL();
    (void)o->ExtMeta();
  }
  w.join();
  EXPECT_EQ(o->TTL().count(), 999);
  EXPECT_EQ(o->ExtMeta(), "999");
}

}  // namespace
}  // namespace quilla
