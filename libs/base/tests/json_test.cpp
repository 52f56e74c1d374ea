/*
 * Pins down the exact text the JSON writers produce and the inputs the parser turns down. The
 * writer tests build a Json value and compare the whole output string, so a change in spacing,
 * escaping or key order shows at once. The parser tests go through parse, whose result holds
 * either a document or an error message. Record and at then read typed fields and pointer targets
 * out of a parsed document. Several messages are compared by prefix, which leaves their tails free
 * to change.
 */
#include "tvrl_base/json.hpp"

#include <gtest/gtest.h>
#include <string>

namespace tvrl_base::json {
namespace {

TEST(JsonWrite, PrettyLayout) {
  Json v = Json::object();
  v["name"] = "a\"b\\c\n\t\x01\x1f/é";
  // A float keeps its fraction even when it is whole: 16.0 must not shrink to 16, which would read
  // back as an integer.
  v["ram_gb"] = 16.0;
  v["n"] = 7;
  v["empty_obj"] = Json::object();
  v["empty_arr"] = Json::array();
  v["list"] = Json::array({1, Json::object({{"k", true}})});
  EXPECT_EQ(pretty(v),
            "{\n"
            "  \"name\": \"a\\\"b\\\\c\\n\\t\\u0001\\u001f/é\",\n"
            "  \"ram_gb\": 16.0,\n"
            "  \"n\": 7,\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  // No string in v holds a space, so a space in the compact text could only come from layout.
  EXPECT_EQ(compact(v).find(' '), std::string::npos);
  EXPECT_EQ(compact(Json::object({{"a", 1}, {"b", "x"}})), "{\"a\":1,\"b\":\"x\"}");
}

TEST(JsonWrite, NeverThrowsOnBadUtf8) {
  // The literal is split because b is a hex digit and would otherwise be taken into the \xFF
  // escape.
  Json v = Json::object({{"k", std::string("a\xFF"
                                           "b")}});
  // The invalid byte comes out as U+FFFD, the bytes EF BF BD, and the text around it survives.
  EXPECT_EQ(compact(v),
            "{\"k\":\"a\xEF\xBF\xBD"
            "b\"}");
  EXPECT_EQ(compact(Json(0.042)), "0.042");
}

TEST(JsonParse, RefusesWhatIsNotOneCleanValue) {
  const char* bad[] = {"", "{", "{\"a\":1}x", "{\"a\":1} //", "[1,]", "{'a':1}", "{\"a\":\"\xFF\"}", "nul"};
  for (const char* text : bad) {
    auto r = parse(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  // Whitespace after the value is the one kind of trailing text that is allowed.
  EXPECT_TRUE(parse("{\"a\":1} \t\r\n").ok());
}

TEST(JsonParse, NulBytesAreNotTheEnd) {
  struct Case {
    // Built with an explicit length, since a plain literal would be cut at its first NUL. The
    // first case is 7 bytes of JSON, the NUL and 7 more, hence 15.
    std::string text;
    // Empty when only the failure matters and not its wording.
    std::string message;
  } cases[] = {
      {std::string("{\"a\":1}\0garbage", 15), "trailing characters at line 1 column 8"},
      {std::string("{\"a\":1}\0", 8), "trailing characters at line 1 column 8"},
      {std::string("[1]\n \0", 6), "trailing characters at line 2 column 2"},
      {std::string("{\"a\":\0 1}", 9), ""},
      {std::string("{\"a\":\"x\0y\"}", 11), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(JsonParse, ByteOrderMarkIsAStrayByte) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", false},
      {"\xEF\xBB\xBF", false},
      {" \xEF\xBB\xBF{\"a\":1}", false},
      {"{\"a\":1}\xEF\xBB\xBF", false},
      {"\xEF\xBB{\"a\":1}", false},
      // Inside a string it is an ordinary character.
      {"{\"a\":\"\xEF\xBB\xBFx\"}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    EXPECT_EQ(r.ok(), c.ok);
  }
  // A leading mark gets a message of its own instead of a general syntax error.
  auto bom = parse("\xEF\xBB\xBF{\"a\":1}");
  ASSERT_FALSE(bom.ok());
  EXPECT_EQ(bom.error().message, "byte-order mark before the value at line 1 column 1");
}

TEST(JsonParse, DuplicateKeysFailUnlessLastWins) {
  auto r = parse("{\n  \"a\": 1,\n  \"a\": 2\n}");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().message.rfind("duplicate field `a` at line 3", 0), 0u) << r.error().message;

  ParseOptions opts;
  // The callback gets the JSON pointer of the object that holds the repeated key. Here only the
  // object at /m may repeat keys; x ends as 3, and the object still has two members, x and y.
  opts.last_key_wins = [](std::string_view p) { return p == "/m"; };
  auto ok = parse("{\"m\":{\"x\":1,\"y\":2,\"x\":3}}", opts);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->value["m"]["x"], 3);
  EXPECT_EQ(ok->value["m"].size(), 2u);
  // The repeated m belongs to the root object, whose pointer is not /m, so it still fails.
  EXPECT_FALSE(parse("{\"m\":{},\"m\":{}}", opts).ok());
}

TEST(JsonParse, DepthIsLimited) {
  // The limit lies between the two probes: 200 nested arrays are refused and 100 are accepted.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("recursion limit"), std::string::npos);
  std::string fine(100, '[');
  fine += std::string(100, ']');
  EXPECT_TRUE(parse(fine).ok());
}

TEST(JsonRecord, TypedFieldsAndMessages) {
  auto doc = parse(
      "{\n  \"s\": \"x\",\n  \"n\": 5,\n  \"f\": 12.0,\n  \"neg\": -1,\n"
      "  \"big\": 4294967296,\n  \"z\": null,\n  \"b\": true,\n  \"m\": 255\n}");
  ASSERT_TRUE(doc.ok());
  // The list names the fields the object may have, and true makes any other field an error. The
  // last argument is the name used when the value is not an object.
  auto rec = Record::open(*doc, "", {"s", "n", "f", "neg", "big", "z", "b", "m"}, true, "struct T");
  ASSERT_TRUE(rec.ok()) << rec.error().message;
  EXPECT_EQ(*rec->string("s"), "x");
  EXPECT_EQ(*rec->u32("n"), 5u);
  // An integer is accepted where a float is asked for; the reverse, 12.0 read as u32, fails below.
  EXPECT_EQ(*rec->f64("n"), 5.0);
  EXPECT_EQ(*rec->u8("m"), 255u);
  EXPECT_TRUE(*rec->boolean("b"));
  // The optional getters treat null and an absent field alike, whereas the required string getter
  // further down fails on null.
  EXPECT_FALSE(rec->opt_string("z")->has_value());
  EXPECT_FALSE(rec->opt_u32("absent")->has_value());

  struct Case {
    const char* key;
    const char* message;
  };
  const Case cases[] = {
      {"f", "invalid type: floating point `12.0`, expected u32 at line 4"},
      {"neg", "invalid value: integer `-1`, expected u32 at line 5"},
      {"big", "invalid value: integer `4294967296`, expected u32 at line 6"},
      {"s", "invalid type: string \"x\", expected u32 at line 2"},
      {"absent", "missing field `absent` at line 1"},
  };
  for (const auto& c : cases) {
    auto r = rec->u32(c.key);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
  }
  EXPECT_FALSE(rec->string("z").ok());

  auto strict = Record::open(*doc, "", {"s"}, true, "struct T");
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message.rfind("unknown field `n`, expected `s` at line 3", 0), 0u)
      << strict.error().message;
  // With the flag off, the same unlisted fields are ignored.
  EXPECT_TRUE(Record::open(*doc, "", {"s"}, false, "struct T").ok());
  auto not_obj = Record::open(*doc, "/s", {}, true, "struct U");
  ASSERT_FALSE(not_obj.ok());
  EXPECT_EQ(not_obj.error().message.rfind("invalid type: string \"x\", expected struct U", 0), 0u);
}

TEST(JsonPointer, ArrayIndexIsDecimalWithinRange) {
  auto doc = parse("{\"a\": [10, 11], \"k/~\": 3}");
  ASSERT_TRUE(doc.ok());
  struct Case {
    const char* pointer;
    const char* found;  // nullptr: absent
  };
  // The empty pointer names the whole document, and others must start with a slash. In a key, ~1
  // stands for / and ~0 for ~, so /k~1~0 finds "k/~". An index may have leading zeros but no sign
  // or other character.
  const Case cases[] = {
      {"", "{\"a\":[10,11],\"k/~\":3}"},
      {"/a/0", "10"},
      {"/a/1", "11"},
      {"/a/01", "11"},
      {"/k~1~0", "3"},
      {"/a/2", nullptr},
      {"/a/", nullptr},
      {"/a/+1", nullptr},
      {"/a/-1", nullptr},
      {"/a/1x", nullptr},
      {"/a/18446744073709551616", nullptr},  // 2^64, not index 0
      {"/a/18446744073709551617", nullptr},  // 2^64 + 1, not index 1
      {"/b", nullptr},
      {"a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    const Json* v = at(*doc, c.pointer);
    if (c.found == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->dump(), c.found);
    }
  }
}

TEST(JsonWrite, CompactSortedOrdersKeysByBytesAtEveryDepth) {
  Json v = Json::object();
  v["z"] = 0.2;
  v["b"] = Json::array({Json::object({{"y", 1}, {"x", "é"}})});
  v["\xC3\xA9"] = true;  // é sorts after ASCII
  v["B"] = nullptr;
  v["a"] = "bad\xFFutf8";
  // Keys were inserted as z, b, é, B, a and come out by byte value: B is 0x42, a is 0x61, and é
  // starts with 0xC3, after all of ASCII. The object inside the array is sorted too, x before y.
  EXPECT_EQ(compact_sorted(v),
            "{\"B\":null,\"a\":\"bad\xEF\xBF\xBDutf8\",\"b\":[{\"x\":\"\xC3\xA9\",\"y\":1}],"
            "\"z\":0.2,\"\xC3\xA9\":true}");
  EXPECT_EQ(compact_sorted(Json::array()), "[]");
  EXPECT_EQ(compact_sorted(Json::object()), "{}");
  EXPECT_EQ(compact_sorted(Json(0.9)), "0.9");
}

}  // namespace
}  // namespace tvrl_base::json
