#include "platform/json_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace platform::jsonrec_test {

struct Limit {
  std::string Source;
  int64_t Up = 0;
  std::vector<std::string> Tags;
};
KX_RECORD_FIELDS(Limit, jsonrec::F("source", &Limit::Source), jsonrec::F("upKbps", &Limit::Up),
                 jsonrec::F("tags", &Limit::Tags, jsonrec::kOmitEmpty))

// A codec that writes numbers as text, to show that a family of records can
// choose how values are written.
struct TextNumbers {
  template <class J, class T>
  static void Put(J& j, std::string_view key, const T& v) {
    if constexpr (std::is_integral_v<T>) {
      j[std::string(key)] = std::to_string(v);
    } else {
      j[std::string(key)] = v;
    }
  }
  template <class J, class T>
  static void Get(const J& m, T& out) {
    if constexpr (std::is_integral_v<T>) {
      out = std::stoll(m.template get<std::string>());
    } else {
      m.get_to(out);
    }
  }
};

TEST(JsonRecord, WritesInTableOrderAndOmitsEmptyWhenAsked) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  jsonrec::WriteFields(j, Limit{"10.0.0.0/8", 5, {}}, jsonrec::FieldsOf<Limit>());
  EXPECT_EQ(j.dump(), R"({"source":"10.0.0.0/8","upKbps":5})");
  nlohmann::ordered_json t = nlohmann::ordered_json::object();
  jsonrec::WriteFields<TextNumbers>(t, Limit{"a", 7, {"x"}}, jsonrec::FieldsOf<Limit>());
  EXPECT_EQ(t.dump(), R"({"source":"a","upKbps":"7","tags":["x"]})");
}

TEST(JsonRecord, ReadsKeysIgnoringCaseAndKeepsAbsentOrNullMembers) {
  Limit l{"keep", 3, {"t"}};
  auto j = nlohmann::json::parse(R"({"SOURCE":"s","upkbps":null,"other":1})");
  jsonrec::ReadFields(j, l, jsonrec::FieldsOf<Limit>());
  EXPECT_EQ(l.Source, "s");
  EXPECT_EQ(l.Up, 3);
  EXPECT_EQ(l.Tags, std::vector<std::string>{"t"});
  // An exact match wins over a case-insensitive one.
  jsonrec::ReadFields(nlohmann::json::parse(R"({"Source":"a","source":"b"})"), l,
                      jsonrec::FieldsOf<Limit>());
  EXPECT_EQ(l.Source, "b");
}

}  // namespace platform::jsonrec_test
