#include "kitbag/wildcard.h"

#include <gtest/gtest.h>

namespace kitbag {
namespace {

TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", ".txt", true},
      {"*.txt", "a.TXT", false},
      {"*.txt", "d/a.txt", false},
      {"file[1]*.log", "file[1]-old.log", true},
      {"file[1]*.log", "file1-old.log", false},
      {"a?c", "abc", true},
      {"a?c", "a\u00e9c", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", false},
      {"a\\*", "a\\xyz", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"*/*", "a/b", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*a", "banana", true},
      {"plain.txt", "plain.txt", true},
      {"plain.txt", "Plain.txt", false},
      {"[abc]", "[abc]", true},
      {"??", "\u00e9\u00e9", true},
      {"?", "\u00e9\u00e9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(HasWildcards, StarOrQuestionMark) {
  EXPECT_TRUE(HasWildcards("a*"));
  EXPECT_TRUE(HasWildcards("?"));
  EXPECT_FALSE(HasWildcards("[a]\\b"));
  EXPECT_FALSE(HasWildcards(""));
}

}  // namespace
}  // namespace kitbag
