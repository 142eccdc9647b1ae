#include "kitbag/textfields.h"

#include <gtest/gtest.h>

#include "kitbag/datauri.h"

namespace kitbag {
namespace {

TEST(SingleLineField, Table) {
  struct Case {
    std::string in;
    int max;
    std::string want;
  };
  const Case cases[] = {
      {"  a\tb\r\nc\u200b  ", 0, "a b  c"},
      {"  a\tb\r\nc\u200b  ", 3, "a b"},
      {"x\u2028y\u2029z", 0, "x\u2028y\u2029z"},
      {"\u2028 mid \u2029", 0, "mid"},
      {"a\xff"
       "b",
       0,
       "a\ufffd"
       "b"},
      {std::string("a\0b\x7f"
                   "c\u0085d\u00ad\ufeff",
                   13),
       0, "abcd"},
      {"\u202eevil\u202c", 0, "evil"},
      {"abc  def", 5, "abc"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SingleLineField(c.in, c.max), c.want) << c.in;
  }
}

const char kPngPayload[] = "iVBORw0KGgo=";

TEST(IsInlineImageDataURI, PrefixesPayloadAndLength) {
  std::string png = std::string("data:image/png;base64,") + kPngPayload;
  EXPECT_TRUE(IsInlineImageDataURI(png, 0));
  EXPECT_TRUE(IsInlineImageDataURI(png, static_cast<int>(png.size())));
  EXPECT_FALSE(IsInlineImageDataURI(png, static_cast<int>(png.size()) - 1));
  EXPECT_FALSE(IsInlineImageDataURI(std::string("data:image/bmp;base64,") + kPngPayload, 0));
  EXPECT_FALSE(IsInlineImageDataURI(std::string("DATA:IMAGE/PNG;BASE64,") + kPngPayload, 0));
  EXPECT_FALSE(IsInlineImageDataURI("data:image/png;base64,", 0));
  EXPECT_FALSE(IsInlineImageDataURI("data:image/png;base64,ab$d", 0));
  EXPECT_FALSE(IsInlineImageDataURI("", 0));
  EXPECT_TRUE(IsInlineImageDataURI("data:image/vnd.microsoft.icon;base64,AAAA", 0));
}

TEST(ParseInlineImageDataURI, DecodesAndReportsFirstBrokenRule) {
  // "<svg/>" in unpadded base64 under an upper-case subtype.
  auto svg = ParseInlineImageDataURI("data:image/SVG+XML;base64,PHN2Zy8+");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->MediaType, "image/svg+xml");
  EXPECT_EQ(svg->Data, "<svg/>");
  auto unpadded = ParseInlineImageDataURI("data:image/png;base64,YWI");
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(unpadded->Data, "ab");

  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"data:text/plain;base64,AAAA", "not an inline image data URI"},
      {"data:image/;base64,AAAA", "inline image data URI is not base64 encoded"},
      {"data:image/png,AAAA", "inline image data URI is not base64 encoded"},
      {"data:image/p_g;base64,AAAA", "inline image data URI has an invalid media type"},
      {"data:image/png;base64,", "inline image data URI has no payload"},
      {"data:image/png;base64,A$AA",
       "inline image data URI payload is not valid base64: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto r = ParseInlineImageDataURI(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kitbag
