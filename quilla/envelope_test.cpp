#include "quilla/envelope.h"

#include <gtest/gtest.h>

#include "quilla/errors.h"

namespace quilla {
namespace {

UIDGenerator Fixed(std::string id) {
  return [id] { return id; };
}

TEST(Envelope, IDExtraction) {
  struct Case {
    const char* body;
    const char* id;
    bool found;
  };
  const Case cases[] = {
      {R"({"_id":"a1","n":5})", "a1", true},
      {R"({"n":{"_id":"inner"},"_id":"x\u00e9"})", "x\xc3\xa9", true},
      {R"({"_id":7,"a":1})", "", false},
      {R"({"_id":"","a":1})", "", false},
      {R"({"_id":true})", "", false},
      {R"({"_id":{"a":1}})", "", false},
      {R"({"a":1})", "", false},
      {R"([1,2])", "", false},
      {R"({"_id":"a")", "", false},
  };
  for (const auto& c : cases) {
    auto [id, found] = extractIDFromJSON(c.body);
    EXPECT_EQ(found, c.found) << c.body;
    EXPECT_EQ(id, c.id) << c.body;
  }
}

TEST(Envelope, WrapInDocSetsIDsAndTimes) {
  struct Case {
    const char* body;
    bool failOnMissing;
    const char* wantBody;  // nullptr: fails
    const char* wantErr;
  };
  const Case cases[] = {
      {R"({"_id":"x","n":1})", false, R"({"_id":"x","n":1})", nullptr},
      {R"({"_id":"x","n":1})", true, R"({"_id":"x","n":1})", nullptr},
      {R"({"_id":7,"a":1})", false, R"({"_id":"gen","a":1})", nullptr},
      {R"({"_id":7,"a":1})", true, nullptr, "failed to extract _id field from JSON"},
      {R"({"_id":"","a":1})", false, R"({"_id":"gen","a":1})", nullptr},
      {R"({ "a" : 1 })", false, R"({ "a" : 1 ,"_id":"gen"})", nullptr},
      {R"({})", false, R"({"_id":"gen"})", nullptr},
      {R"([1])", false, nullptr, "failed to set _id field in JSON"},
      {R"({"a":)", false, nullptr, "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto d = wrapJSONInDoc(c.body, std::chrono::nanoseconds(0), c.failOnMissing, Fixed("gen"));
    if (!c.wantBody) {
      ASSERT_FALSE(d) << c.body;
      EXPECT_EQ(d.error().Message().rfind(c.wantErr, 0), 0u) << d.error().Message();
      continue;
    }
    ASSERT_TRUE(d) << c.body << ": " << d.error().Message();
    EXPECT_EQ((*d)->JSON(), c.wantBody);
    EXPECT_EQ((*d)->Meta.Expiration, 0);
  }
  int64_t before = nowUnixNano();
  auto d = wrapInDoc(R"({"_id":"a1","n":5})", std::chrono::seconds(90), false, nullptr);
  ASSERT_TRUE(d);
  EXPECT_GE((*d)->Meta.Timestamp, before);
  EXPECT_EQ((*d)->Meta.Expiration, (*d)->Meta.Timestamp + 90000000000);
  EXPECT_FALSE((*d)->Expired());
  // Without a generator a KSUID is used.
  auto g = wrapInDoc(R"({"n":5})", std::chrono::nanoseconds(0), false, nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->ID().size(), 27u);
}

TEST(Envelope, ExportAndReadBack) {
  auto d = std::make_shared<DocumentImpl>(DocumentMetadata{1700000000000000000, 0, ""},
                                          R"({"_id":"a1","n":5, "s":"<b>"})");
  EXPECT_EQ(d->Export(),
            R"({"meta":{"ts":1700000000000000000},"doc":{"_id":"a1","n":5, "s":"<b>"}})");
  ASSERT_TRUE(d->SetExtendedJSON(R"({"owner":"x"})"));
  d->Meta.Expiration = 42;
  std::string stored = d->Export();
  EXPECT_EQ(
      stored,
      R"({"meta":{"ts":1700000000000000000,"exp":42,"ext":{"owner":"x"}},"doc":{"_id":"a1","n":5, "s":"<b>"}})");

  auto back = NewDocumentFromRawBytes(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Meta, d->Meta);
  EXPECT_EQ((*back)->JSON(), d->JSON());
  EXPECT_EQ((*back)->ID(), "a1");
  EXPECT_TRUE((*back)->Expired());

  auto withMap = newDocumentAndMapFromRawBytes(stored);
  ASSERT_TRUE(withMap);
  EXPECT_EQ(withMap->second["n"], 5);
  EXPECT_EQ(withMap->first->mapForFinder()["s"], "<b>");
  withMap->first->ReplaceJSON(R"({"_id":"a1"})");
  EXPECT_FALSE(withMap->first->mapCache.has_value());

  // Keys of the envelope match case-insensitively; missing parts are zero.
  auto loose = NewDocumentFromRawBytes(R"({"META":{"TS":3},"Doc":{"_id":9}})");
  ASSERT_TRUE(loose);
  EXPECT_EQ((*loose)->Meta.Timestamp, 3);
  EXPECT_EQ((*loose)->ID(), "9");
  // Escaped keys match by their unescaped text; an exact match beats a
  // case-insensitive one wherever it stands.
  auto escaped = NewDocumentFromRawBytes(
      R"({"\u006deta":{"t\u0073":4},"DOC":{"_id":"no"},"d\u006fc":{"\u005fid":"yes"}})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)->Meta.Timestamp, 4);
  EXPECT_EQ((*escaped)->ID(), "yes");
  auto exactFirst = NewDocumentFromRawBytes(R"({"doc":{"_id":"exact"},"DOC":{"_id":"folded"}})");
  ASSERT_TRUE(exactFirst);
  EXPECT_EQ((*exactFirst)->ID(), "exact");
  EXPECT_EQ(extractIDFromJSON(R"({"\u005fid":"z","_id":"later"})"),
            std::make_pair(std::string("z"), true));
  auto noDoc = NewDocumentFromRawBytes(R"({"meta":{"ts":1}})");
  ASSERT_TRUE(noDoc);
  EXPECT_EQ((*noDoc)->JSON(), "");
}

TEST(Envelope, DecodeFailures) {
  struct Case {
    const char* stored;
    bool withMap;
    const char* wantPrefix;
  };
  const Case cases[] = {
      {"{not json", false, "failed to decode raw JSON into document"},
      {R"({"meta":{"ts":"x"},"doc":{}})", false, "failed to decode raw JSON into document"},
      {R"({"meta":{"ts":1}})", true, "missing document body"},
      {R"({"meta":{"ts":1.5},"doc":{}})", true, "failed to decode raw JSON metadata"},
      {R"({"meta":{"ts":1},"doc":[1]})", true, "failed to decode raw JSON document body"},
  };
  for (const auto& c : cases) {
    platform::Error err = c.withMap ? platform::ErrOf(newDocumentAndMapFromRawBytes(c.stored))
                                    : platform::ErrOf(NewDocumentFromRawBytes(c.stored));
    ASSERT_TRUE(err) << c.stored;
    EXPECT_EQ(err.Message().rfind(c.wantPrefix, 0), 0u) << err.Message();
  }
}

TEST(Envelope, NewBodiesAreStandardJSONAndStoredOnesStayReadable) {
  // Bodies outside the standard grammar that an earlier version stored.
  const std::string bodies[] = {
      R"({"_id":"a","s":"\ud800"})",
      "{\"_id\":\"a\",\"s\":\"\xff\"}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(isValidJSON(body));
    auto wrapped = wrapJSONInDoc(body, std::chrono::nanoseconds(0), false, Fixed("gen"));
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().Message(), "invalid JSON");

    EXPECT_TRUE(isValidStoredJSON(body));
    auto back = NewDocumentFromRawBytes(R"({"meta":{"ts":1},"doc":)" + body + "}");
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ((*back)->JSON(), body);
    EXPECT_EQ((*back)->ID(), "a");
    EXPECT_NE((*back)->Export(), "");
    auto received = NewDocumentFromJSON(body);
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)->ID(), "a");
  }
}

TEST(Envelope, OwnedDecodeAgreesWithViewDecode) {
  // The decoder that takes the stored bytes over cuts the body out of them;
  // it must give the same metadata, body and failures as the one that copies.
  const char* cases[] = {
      R"({"meta":{"ts":5,"exp":9,"ext":{"o":1}},"doc":{"_id":"a","n":[1,2]}})",
      R"({"doc":{"_id":"first"},"meta":{"ts":2}})",
      R"(  {"meta":{"ts":1} , "doc" : {"_id":"spaced"}  }  )",
      R"({"META":{"TS":3},"Doc":{"_id":9}})",
      R"({"meta":{"ts":1}})",
      R"({"meta":{"ts":1},"doc":{"_id":"a very long identifier that is not a short string","x":"y"}})",
      "{not json",
      R"({"meta":{"ts":"x"},"doc":{}})",
  };
  for (const char* c : cases) {
    auto view = NewDocumentFromRawBytes(c);
    auto owned = newDocumentFromOwnedRawBytes(std::string(c));
    ASSERT_EQ(view.has_value(), owned.has_value()) << c;
    if (!view) {
      EXPECT_EQ(view.error().Message(), owned.error().Message()) << c;
      continue;
    }
    EXPECT_EQ((*owned)->Meta, (*view)->Meta) << c;
    EXPECT_EQ((*owned)->JSON(), (*view)->JSON()) << c;
  }
}

TEST(Envelope, DocumentMethods) {
  DocumentImpl d(DocumentMetadata{1, 0, ""}, R"({"_id":"a","obj":{"k":[1,{}]},"e":[]})");
  EXPECT_EQ(d.JSONPretty(),
            "{\n  \"_id\": \"a\",\n  \"obj\": {\n    \"k\": [\n      1,\n      {}\n    ]\n  },\n  "
            "\"e\": []\n}");
  EXPECT_EQ(d.Field("obj.k")->dump(), "[1,{}]");
  EXPECT_FALSE(d.Field("obj.k.x").has_value());
  EXPECT_FALSE(d.Field("missing").has_value());
  EXPECT_EQ(d.Map()["_id"], "a");
  Any target;
  ASSERT_TRUE(d.Decode(&target));
  EXPECT_EQ(target["obj"]["k"][0], 1);
  EXPECT_EQ(d.Decode(nullptr).error().Message(), "target object cannot be nil");
  EXPECT_FALSE(d.SetExtendedJSON("{bad"));
  EXPECT_EQ(d.SetExtendedJSON("{bad").error().Message(), "invalid JSON");
  ASSERT_TRUE(d.SetExtended(Any{{"owner", "x"}}));
  EXPECT_EQ(d.ExtendedMetadata(), R"({"owner":"x"})");
  Any ext;
  ASSERT_TRUE(d.DecodeExtended(&ext));
  EXPECT_EQ(ext["owner"], "x");
  EXPECT_FALSE(d.SetExtended(Any(std::nan(""))));
  EXPECT_EQ(d.ExtendedMetadata(), R"({"owner":"x"})");
  d.Meta.Timestamp = 0;
  d.ReTimestamp();
  EXPECT_GT(d.Meta.Timestamp, 0);

  DocumentImpl bad(DocumentMetadata{}, "{oops");
  EXPECT_EQ(bad.Export(), "");
  EXPECT_EQ(bad.JSONPretty(), "");
  EXPECT_TRUE(bad.Map().empty());
  EXPECT_FALSE(DocumentImpl(DocumentMetadata{0, 0, ""}, "{}").Expired());
}

TEST(Envelope, JSONStringOrEllipsis) {
  // 31 bytes; the 19th byte is a colon and no later cut character lies
  // within the first 20.
  const std::string body = R"({"abcdefghijklmno":"pqrstuvwxy"})";
  ASSERT_EQ(body.size(), 32u);
  DocumentImpl d(DocumentMetadata{}, body.substr(0, 31));
  ASSERT_EQ(d.JSON()[18], ':');
  EXPECT_EQ(d.JSONStringOrEllipsis(20), body.substr(0, 18) + "...");
  EXPECT_EQ(d.JSONStringOrEllipsis(40), d.JSON());
  EXPECT_EQ(d.JSONStringOrEllipsis(31), body.substr(0, 18) + "...");  // exactly n bytes is cut
  DocumentImpl plain(DocumentMetadata{}, "\"abcdefghijkl\"");
  EXPECT_EQ(plain.JSONStringOrEllipsis(5), "\"abcd...");
  EXPECT_EQ(plain.JSONStringOrEllipsis(-3), "...");
  DocumentImpl utf(DocumentMetadata{}, "\"\xc3\xa9\xc3\xa9\xc3\xa9\"");
  EXPECT_EQ(utf.JSONStringOrEllipsis(4), "\"\xc3\xa9...");
}

}  // namespace
}  // namespace quilla
