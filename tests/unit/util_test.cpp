/*
 * Pins down the exact results of the helpers for formatting, encoding, hashing, times, numbers and
 * JSON. Most tests run a table of inputs in which malformed ones stand beside good ones, and an
 * empty optional is the sign of a refused input. The JSON tests build on each other: reading in
 * pieces is compared with jsonRawMember, whose own results a later test checks against fixed
 * texts.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/format.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

TEST(Format, GoStyleVerbs) {
  // %v takes its form from the argument's type: an Error gives its message, a bool the word true,
  // an int its digits.
  EXPECT_EQ(strf("migrate: %v", Error{"disk full"}), "migrate: disk full");
  EXPECT_EQ(strf("shortcuts: ok=%v %d made", true, 2), "shortcuts: ok=true 2 made");
  EXPECT_EQ(strf("%s  [%s] %s", "t", "42", "m"), "t  [42] m");
  EXPECT_EQ(strf("100%% %v", 5), "100% 5");
  EXPECT_EQ(strf("splash scale %.2f (%s)", 1.25, "env"), "splash scale 1.25 (env)");
}

TEST(Codec, QueryValuesParameterByParameter) {
  // The first parameter that decodes and has the key gives the value. A key without "=" gives an
  // empty text, which is not the same as a missing key.
  const struct {
    std::string query, key;
    std::optional<std::string> want;
  } cases[] = {
      {"a=1&b=%41%2f", "b", "A/"},
      {"a=x+y%20z", "a", "x y z"},
      {"a=%zz&a=2", "a", "2"},       // a bad escape skips only its own parameter
      {"a=100%&b={|}", "b", "{|}"},  // characters a strict grammar refuses stay as they are
      {"a=1;b=2&b=3", "b", "3"},
      {"a", "a", ""},
      {"&&a=&", "a", ""},
      {"a=1", "b", std::nullopt},
      {"", "a", std::nullopt},
      {"%61=1", "a", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.want) << c.query;
  // An escape cut short by the end of the text fails the whole decoding.
  EXPECT_FALSE(percentDecode("%4", true));
}

TEST(Codec, HexAndBase64RoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // Lengths 0 to 4 cover each remainder of division by 3, and so each amount of base64 padding;
  // 255 and 256 bring in the high byte values and those that are not text.
  for (size_t n : {0, 1, 2, 3, 4, 255, 256}) {
    std::string s = all.substr(0, n);
    EXPECT_EQ(hexDecode(hexEncode(s)), s);
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  }
  EXPECT_EQ(hexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  // In turn: padding missing, a character outside the alphabet, data after the padding, and
  // padding at the front.
  for (const char* bad : {"Zm9", "Zm9v!g==", "Zg=a", "=Zg="}) EXPECT_FALSE(base64Decode(bad)) << bad;
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Crypto, Sha256AndRandHex) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 16 counts bytes, and each byte is written as two hex digits.
  std::string a = randHex(16), b = randHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(TimeFormats, Shapes) {
  std::string t = localTime(), tt = localTimeT(), st = localStamp();
  // Date and time take 10 + 1 + 8 characters, so index 10 is the separator, the one place where
  // localTimeT is checked to differ.
  ASSERT_EQ(t.size(), 19u);
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(tt[10], 'T');
  EXPECT_EQ(st.size(), 14u);
  EXPECT_EQ(st.find_first_not_of("0123456789"), std::string::npos);
}

TEST(Numbers, WholeTextOnly) {
  struct Case {
    const char* in;
    std::optional<long long> want;
  } cases[] = {{"8800", 8800}, {"+5", 5}, {"-3", -3}, {"", std::nullopt}, {"abc", std::nullopt},
               {" 1", std::nullopt}, {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt}};
  // The whole text must be a number, so a leading space or a trailing ".5" refuses it. The
  // 20-digit value is beyond long long and is refused, not clamped.
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.in), c.want) << c.in;
  EXPECT_EQ(parseFloat("0.5"), 0.5);
  EXPECT_FALSE(parseFloat("inf"));
  EXPECT_FALSE(parseFloat("1,5"));
}

TEST(Json, LenientReadCompactWrite) {
  auto v = jsonParse(R"({"Pid": 12, "ROOT": "/x", "ok": true, "n": 1.5})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  // Names are looked up without regard to case, in both directions: "pid" finds "Pid" and "OK"
  // finds "ok".
  EXPECT_EQ(jint(o, "pid"), 12);
  EXPECT_EQ(jstring(o, "root"), "/x");
  EXPECT_EQ(jbool(o, "OK"), true);
  EXPECT_EQ(jnumber(o, "n"), 1.5);
  // 1.5 is not cut down to 1: a number with a fraction has no integer value here.
  EXPECT_FALSE(jint(o, "n"));
  EXPECT_FALSE(jsonParse("{bad"));

  json::object w;
  // The last six bytes are U+2028 and U+2029, which JavaScript long treated as line ends inside
  // strings. They are escaped together with <, > and &, so the text can stand inside a script in a
  // page.
  w["b"] = "<a & b>\xE2\x80\xA8\xE2\x80\xA9";
  w["a"] = 1.5;
  w["c"] = json::array{1, nullptr, false};
  // Members are written in the order they were added; sortedObject is what puts them in order by
  // name.
  EXPECT_EQ(jsonWrite(w), R"({"b":"\u003ca \u0026 b\u003e\u2028\u2029","a":1.5,"c":[1,null,false]})");
  EXPECT_EQ(jsonWrite(sortedObject(w)), R"({"a":1.5,"b":"\u003ca \u0026 b\u003e\u2028\u2029","c":[1,null,false]})");
  EXPECT_EQ(jsonWrite(json::value(0.25)), "0.25");
  EXPECT_EQ(jsonWrite(json::value(1e21)), "1e+21");
  EXPECT_EQ(jsonWrite(json::value("tab\tq\"\x01")), R"("tab\tq\"\u0001")");
}


TEST(Json, WrittenTextIsUtf8WhateverBytesWentIn) {
  // Each byte that is not part of valid UTF-8 becomes its own U+FFFD: the cut-off two bytes at the
  // end give two of them, the surrogate's three bytes give three.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},        // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // an encoded surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonWrite(json::value(c.in)), c.out) << c.in;
  // Read leniently: such a record still reads, and writes back as valid UTF-8.
  auto v = jsonParse("{\"root\":\"/home/a\xff\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(jsonWrite(*v), "{\"root\":\"/home/a\xef\xbf\xbd\"}");
}

// Read piece by piece, a document gives the same members as read whole, wherever the pieces
// happen to end (inside a name, a string, a number or an escape).
TEST(Json, RawMembersReadInPiecesAreTheSameAsReadWhole) {
  // Far longer than the 4096-byte pieces, so a value has to be carried over many reads.
  std::string longText(300000, 'x');
  // Nesting this deep would exhaust the stack of a reader that calls itself for each level.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string docs[] = {
      R"( { "a" : 1 , "Revision" : [ 1, {"x":2} ] , "b":"}" , "savedAt" : "t" } )",
      R"({"revision":1,"REVISION":2})",
      R"({"revision":"\"}", "savedAt": 12345678901234567890})",
      R"({"revision":5, oops)",
      R"({"savedAt":"a\u00e9\ud83d\ude00", "revision":-1.5e+3)",
      R"({"revision":12)",
      R"({"revision":"unterminated)",
      R"({"re\u0076ision":7})",
      R"({"skipped":"bad \q","revision":1})",
      R"({"skipped":"\u12g4","revision":1})",
      R"({"skipped":"\ud83d\ude00 \/ \" ok","revision":1})",
      R"({"skipped":["x\)",
      "[1]",
      "{}",
      "",
      "{\"big\":\"" + longText + "\",\"revision\":{\"a\":[" + longText.substr(0, 10) + "]},\"savedAt\":3}",
      "{\"big\":\"" + longText + "\",\"revision\":\"" + longText + "\"}",
      "{\"d\":" + deep + ",\"revision\":1,\"savedAt\":null}",
  };
  for (const auto& doc : docs) {
    // With pieces of one byte, a break falls at every position of the document; the largest size
    // is longer than any of the documents.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096), size_t(1) << 20}) {
      size_t at = 0;
      // Stands for a file: copies at most n bytes, returns how many, and returns 0 at the end of
      // the document. A negative result means failure.
      auto read = [&](char* buf, size_t n) -> long long {
        size_t take = std::min({n, piece, doc.size() - at});
        std::memcpy(buf, doc.data() + at, take);
        at += take;
        return (long long)take;
      };
      JsonRawMembers got = jsonRawMembersFrom(read, {"revision", "savedAt"});
      // One value per requested name, in the order asked, with missing members left empty.
      ASSERT_EQ(got.values.size(), 2u);
      EXPECT_FALSE(got.readFailed);
      // The whole-document reader gives the expected value, damaged documents included. The view
      // is copied into a string so both sides compare as the same type.
      auto want = [&](std::string_view key) {
        auto v = jsonRawMember(doc, key);
        return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
      };
      EXPECT_EQ(got.values[0], want("revision")) << doc.substr(0, 80) << " in pieces of " << piece;
      EXPECT_EQ(got.values[1], want("savedAt")) << doc.substr(0, 80) << " in pieces of " << piece;
    }
  }
  // A read that fails is told apart from a document that ends.
  auto failing = [](char*, size_t) -> long long { return -1; };
  EXPECT_TRUE(jsonRawMembersFrom(failing, {"revision"}).readFailed);
}

TEST(Json, RawMembersAndCanonicalTexts) {
  // The value comes back as written, inner spaces included, and its name is matched without regard
  // to case. Of two matching members the later one counts.
  EXPECT_EQ(jsonRawMember(R"( { "a" : 1 , "Revision" : [ 1, {"x":2} ] , "b":"}" } )", "revision"), "[ 1, {\"x\":2} ]");
  EXPECT_EQ(jsonRawMember(R"({"revision":1,"REVISION":2})", "revision"), "2");
  EXPECT_EQ(jsonRawMember(R"({"revision":"\"}"})", "revision"), R"("\"}")");
  EXPECT_EQ(jsonRawMember(R"({"revision":5, oops)", "revision"), "5");  // read before the damage
  EXPECT_FALSE(jsonRawMember("[1]", "revision"));
  EXPECT_FALSE(jsonRawMember(R"({"a":1})", "revision"));
  std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  EXPECT_EQ(jsonRawMember("{\"d\":" + deep + ",\"revision\":1}", "revision"), "1");
  EXPECT_TRUE(jsonCanonicalText(deep));

  struct Case {
    // Two texts are equal when they mean the same value: spacing, member order, escapes and the
    // way a number is written do not matter. 9007199254740993 is 2^53 + 1, which a double would
    // merge with its neighbour, so integers need more than that. Numbers too large for a double
    // count as one value per sign.
    std::string a, b;
    bool equal;
  } cases[] = {
      {R"({"b":1,"a":[1.0,"x"]})", R"({ "a" : [1e0, "\u0078"], "b" : 1 })", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {"9007199254740993", "9007199254740992", false},
      {"2", "\"2\"", false},
      {"1.5", "1.50", true},
      {"-0.0", "0", true},
      {"1e400", "2e400", true},
      {"1e400", "-1e400", false},
      {"1e-400", "0", true},
      {std::string(400, '9'), "1e400", true},  // both beyond the double range
      {"\"\\ud800\"", "\"\\uD800\"", true},
      {"\"\\ud800\"", "\"\\ud801\"", false},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\"", true},
      {"\"\xff\"", "\"\xfe\"", false},
      {"\"a\\/b\"", "\"a/b\"", true},
      {"{\"\\u0041\":1}", "{\"A\":1}", true},
  };
  for (const auto& c : cases) {
    auto ca = jsonCanonicalText(c.a), cb = jsonCanonicalText(c.b);
    // Both texts must parse first, or two failures would pass for equal.
    ASSERT_TRUE(ca && cb) << c.a << " / " << c.b;
    EXPECT_EQ(*ca == *cb, c.equal) << c.a << " / " << c.b << ": " << *ca << " / " << *cb;
  }
  // This reader is strict where the member lookup is lenient: trailing commas, leading zeros and
  // text after the value are refused.
  for (const char* bad : {"", "{", "[1,]", "{\"a\"}", "01", "1.", "tru", "\"\\x\"", "[1] 2", "{\"a\":1,}"})
    EXPECT_FALSE(jsonCanonicalText(bad)) << bad;
}

TEST(Json, SafeTextOfARawValue) {
  EXPECT_EQ(jsonSafeText(R"( { "a" : [ 1 , "x y" ] } )"), R"({"a":[1,"x y"]})");
  EXPECT_EQ(jsonSafeText(R"("<\"&>")"), R"("\u003c\"\u0026\u003e")");
  // A raw tab is not allowed inside a JSON string, so it is written as an escape, and the stray
  // byte becomes U+FFFD. A lone surrogate that is already written as an escape stays as it is.
  EXPECT_EQ(jsonSafeText("\"\xff\t\""), "\"\xef\xbf\xbd\\u0009\"");
  EXPECT_EQ(jsonSafeText(R"("\ud800")"), R"("\ud800")");
}
