#include "kx-shared/msgref/validation_error.h"

#include <gtest/gtest.h>

namespace kxshared::msgref {
namespace {

using platform::Error;

TEST(ValidationErrorEx, AddErrorJoinsDistinctTextsOnce) {
  struct Case {
    const char* name;
    const char* stored;  // nullptr: the field has no text yet
    const char* added;
    const char* want;
  } cases[] = {
      {"first text", nullptr, "A", "A"},
      {"same text again", "A", "A", "A"},
      {"another text", "A", "B", "A, B"},
      {"empty text keeps", "A", "", "A"},
      {"empty stored is replaced", "", "B", "B"},
      {"part of a longer text", "port is too large", "too large", "port is too large"},
      {"empty into nothing", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    ValidationErrorEx v;
    if (c.stored) v.AddError("f", c.stored);
    v.AddError("f", c.added);
    EXPECT_EQ(v.Errors.at("f"), c.want) << c.name;
  }
}

TEST(ValidationErrorEx, RepeatedIssueGivesOneTextTwoIssues) {
  ValidationErrorEx v;
  v.AddIssue("password", "model.password.minLength", "too short", {{"minLength", 8}});
  v.AddIssue("password", "model.password.minLength", "too short", {{"minLength", 8}});
  EXPECT_EQ(v.Errors.at("password"), "too short");
  ASSERT_EQ(v.Issues.at("password").size(), 2u);
  // The text shows the issue's default text under its field, nothing of the issue itself.
  EXPECT_EQ(v.Message(), R"({"password":"too short"})");
}

TEST(ValidationErrorEx, TextListsFieldsInKeyOrder) {
  ValidationErrorEx v;
  v.AddError("port", "bad port");
  v.AddError("name", "bad <name>");
  EXPECT_EQ(v.Message(), R"({"name":"bad \u003cname\u003e","port":"bad port"})");
}

TEST(ValidationErrorEx, MergeKeepsIssueOrderPerField) {
  ValidationErrorEx a, b;
  a.AddIssue("f", "c1", "one");
  b.AddIssue("f", "c2", "two");
  b.AddError("g", "plain");
  a.Merge(&b);
  a.Merge(nullptr);
  EXPECT_EQ(a.Errors.at("f"), "one, two");
  EXPECT_EQ(a.Errors.at("g"), "plain");
  ASSERT_EQ(a.Issues.at("f").size(), 2u);
  EXPECT_EQ(a.Issues.at("f")[0].Code, "c1");
  EXPECT_EQ(a.Issues.at("f")[1].Code, "c2");
  EXPECT_EQ(a.Issues.count("g"), 0u);
}

TEST(MergeValidationErrorEx, Cases) {
  ValidationErrorEx filled;
  filled.AddIssue("name", "code.x", "bad name", {{"n", 1}});
  ValidationErrorEx empty;
  Error other = platform::errors::New("database down");

  // Another kind of error wins alone.
  EXPECT_EQ(MergeValidationErrorEx(other, &filled), other);
  // Nothing failed anywhere: no error.
  EXPECT_FALSE(MergeValidationErrorEx(Error(), &empty));
  EXPECT_FALSE(MergeValidationErrorEx(Error(), nullptr));
  // Only the record's findings: a new value with the same texts and issues.
  Error got = MergeValidationErrorEx(Error(), &filled);
  ASSERT_TRUE(got);
  const auto* v = got.As<ValidationErrorEx>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Errors, filled.Errors);
  EXPECT_EQ(v->Issues.at("name")[0].Code, "code.x");
  // Rules and findings together.
  ValidationErrorEx rules;
  rules.AddError("port", "bad port");
  Error both = MergeValidationErrorEx(rules.ToError(), &filled);
  EXPECT_EQ(both.Message(), R"({"name":"bad name","port":"bad port"})");
}

TEST(UIError, MessageRefAlwaysHasADefaultText) {
  Error e(std::make_shared<UIError>(404, "record missing", MessageRef{"model.x.notFound", "", {}}));
  const auto* ui = e.As<UIError>();
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->MessageRef().Default, "record missing");
  EXPECT_EQ(ui->HTTPResponseCode(), 404);
  EXPECT_EQ(e.Message(), "record missing");
}

TEST(UIError, WrapsItsCauseAndIsFoundThroughWrapping) {
  Error cause = Error::Sentinel("document not found");
  Error ui =
      NewUIError(404, "model.webhook.notFound", "webhook w1 not found", {{"id", "w1"}}, cause);
  Error wrapped = platform::errors::Wrap(ui, "loading");
  EXPECT_TRUE(wrapped.Is(cause));
  auto [ref, ok] = FromError(wrapped);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ref.Code, "model.webhook.notFound");
  EXPECT_EQ(ref.Default, "webhook w1 not found");
  EXPECT_EQ(ref.Params.at("id"), "w1");

  auto [none, found] = FromError(platform::errors::Wrap(cause, "x"));
  EXPECT_FALSE(found);
  EXPECT_TRUE(none.Empty());
  EXPECT_FALSE(FromError(Error()).second);
}

TEST(MessageRef, JSONLeavesOutAnEmptyParameterMap) {
  nlohmann::ordered_json j = MessageRef{"a.b", "text", {}};
  EXPECT_EQ(j.dump(), R"({"code":"a.b","default":"text"})");
  j = MessageRef{"a.b", "text", nlohmann::ordered_json::object()};
  EXPECT_EQ(j.dump(), R"({"code":"a.b","default":"text"})");
  j = MessageRef{"a.b", "text", {{"n", 12}}};
  EXPECT_EQ(j.dump(), R"({"code":"a.b","default":"text","params":{"n":12}})");
  nlohmann::ordered_json issue = ValidationIssue{"c", "m", {}};
  EXPECT_EQ(issue.dump(), R"({"code":"c","message":"m"})");
}

}  // namespace
}  // namespace kxshared::msgref
