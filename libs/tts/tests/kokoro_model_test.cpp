/*
 * Checks the two parts that prepare a Kokoro model before it runs. parse_vocab turns JSON text
 * into a map from one character to an integer id, and the built-in table goes through the same
 * parser. timed_model reads an ONNX file and, where an edit applies, returns the file's bytes with
 * a small protobuf message appended that exposes the durations as an output. That message is built
 * from field(), whose byte encoding is tested on its own first.
 */
#include "tvrl_tts/kokoro.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "support/standin.hpp"
#include "tvrl_base/fs.hpp"

namespace tvrl_tts::kokoro {
namespace {

using testing::model;

TEST(Vocab, Parse) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: Vocab{{'a', 1}} expected
  };
  // Ids must be written as integers: even 1.0 is refused, and 1e2 is reported as 100.0 because it
  // was read as a float. 9223372036854775808 is one more than INT64_MAX and is refused too, not
  // wrapped to a negative id. A "vocab" member, when there is one, is used in place of the outer
  // map.
  const Case cases[] = {
      {"member vocab", R"({"n_token": 178, "vocab": {"a": 1}})", ""},
      {"bare map", R"({"a": 1})", ""},
      {"later duplicate wins", R"({"a": 7, "a": 1})", ""},
      {"duplicate inside vocab", R"({"vocab": {"a": 2, "a": 1}})", ""},
      {"two characters", R"({"ab": 1})", "model: vocabulary entry \"ab\": 1"},
      {"empty key", R"({"": 1})", "model: vocabulary entry \"\": 1"},
      {"fraction", R"({"a": 1.5})", "model: vocabulary entry \"a\": 1.5"},
      {"whole float", R"({"a": 1.0})", "model: vocabulary entry \"a\": 1.0"},
      {"exponent", R"({"a": 1e2})", "model: vocabulary entry \"a\": 100.0"},
      {"string id", R"({"a": "1"})", "model: vocabulary entry \"a\": \"1\""},
      {"escaped key", R"({"\n\"": 1})", "model: vocabulary entry \"\\n\\\"\": 1"},
      {"too large", R"({"a": 9223372036854775808})",
       "model: vocabulary entry \"a\": 9223372036854775808"},
      {"array", "[]", "model: vocabulary is not a map"},
      {"vocab member not a map", R"({"vocab": [1]})", "model: vocabulary is not a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_vocab(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().display();
      EXPECT_EQ(*v, (Vocab{{U'a', 1}}));
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_TRUE(v.error().is<Model>());
      EXPECT_EQ(v.error().display(), c.error);
    }
  }
  // Both ends of the int64 range and zero are valid ids, so no value is free to mean "absent".
  auto limits = parse_vocab(R"({"a": -9223372036854775808, "b": 9223372036854775807, "\u00e6": 0})");
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(*limits, (Vocab{{U'a', INT64_MIN}, {U'b', INT64_MAX}, {U'\u00e6', 0}}));
  auto broken = parse_vocab("{\"a\": ");
  ASSERT_FALSE(broken.ok());
  // Only the prefix is compared, as the rest is the JSON parser's own wording.
  EXPECT_EQ(broken.error().display().rfind("model: vocabulary: ", 0), 0u) << broken.error().display();
}

TEST(Vocab, BuiltinTable) {
  auto v = parse_vocab(builtin_vocab_json());
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(v->size(), 114u);
  // The set drops repeated ids, so an equal count proves that no two characters share one. The ids
  // run from 1 to 177 but only 114 are used, so the range has gaps.
  std::set<std::int64_t> ids;
  for (auto [c, id] : *v) ids.insert(id);
  EXPECT_EQ(ids.size(), 114u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 177);
  EXPECT_FALSE(v->contains(U'g'));
  // U+0261 is the phonetic g with id 92, while the plain letter "g" is absent, as checked above.
  const std::pair<char32_t, std::int64_t> spots[] = {
      {U';', 1},      {U' ', 16},      {U'"', 11},      {U'\u2026', 10}, {U'A', 24},
      {U'Y', 41},     {U'\u1D4A', 42}, {U'a', 43},      {U'z', 68},      {U'\u0261', 92},
      {U'\u02C8', 156}, {U'\u1D7B', 177}, {U'\uAB67', 23},
  };
  for (auto [c, id] : spots) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_EQ(v->at(c), id);
  }
}

// A field is a tag byte, (number << 3) | 2, then the payload length as a varint, then the payload.
// Field 1 gives 0x0a and field 15 gives 0x7a. Length 300 is stored low seven bits first: 0x2c with
// the continuation bit is 0xac, then 300 >> 7 = 2. One length byte is enough up to 127.
TEST(TimedModel, Field) {
  EXPECT_EQ(field(1, "ab"), std::string("\x0a\x02" "ab"));
  // The explicit length 2 keeps the zero byte, which would otherwise end the string.
  EXPECT_EQ(field(15, ""), std::string("\x7a\x00", 2));
  const std::string payload(300, 'x');
  const std::string f = field(1, payload);
  ASSERT_EQ(f.size(), 303u);
  EXPECT_EQ(f.substr(0, 3), "\x0a\xac\x02");
  EXPECT_EQ(field(2, std::string(127, 'y')).substr(0, 2), "\x12\x7f");
  EXPECT_EQ(field(2, std::string(128, 'y')).substr(0, 3), std::string("\x12\x80\x01"));
}

TEST(TimedModel, AppendsTheDurationOutput) {
  const auto path = model("tokens");
  auto file = tvrl_base::read_file(path);
  ASSERT_TRUE(file.ok());
  auto image = timed_model(path);
  ASSERT_TRUE(image.ok()) << image.error().display();
  ASSERT_TRUE(image->has_value());
  const auto bytes = (*image)->bytes();
  const std::string got(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // ModelProto.graph { node { input, output, name, op_type } output { name } }
  const std::string node = std::string("\x0a\x18/encoder/Gather_output_0") + "\x12\x08" "duration" +
                           "\x1a\x14tvrl_expose_duration" + "\x22\x08" "Identity";
  // The length bytes in the literals are written by hand, so these size checks catch a wrong one:
  // 26 + 10 + 22 + 10 = 68 = 0x44.
  ASSERT_EQ(node.size(), 0x44u);
  const std::string graph = "\x0a\x44" + node + "\x62\x0a\x0a\x08" "duration";
  ASSERT_EQ(graph.size(), 0x52u);
  // Tag 0x3a is field 7, the graph. Protobuf parsers merge a repeated message field into the
  // earlier one, so bytes at the end of the file add a node and an output without touching the
  // original graph.
  const std::string addition = "\x3a\x52" + graph;
  EXPECT_EQ(got.size(), file->size() + addition.size());
  EXPECT_EQ(got.substr(0, file->size()), *file);
  EXPECT_EQ(got.substr(file->size()), addition);
}

TEST(TimedModel, WhenNoEditApplies) {
  struct Case {
    const char* name;
    bool edited;
  };
  // An edit only means that an image was produced, not that the runtime accepts it: doc_string and
  // own_duration are edited here, yet KokoroLoad expects their images to be refused. An empty file
  // is no error at this stage.
  const Case cases[] = {
      {"no_gather", false}, {"marked", false},      {"empty", false},
      {"doc_string", true}, {"own_duration", true}, {"input_ids", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = timed_model(model(c.name));
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_EQ(image->has_value(), c.edited);
  }
}

TEST(TimedModel, UnreadableFiles) {
  const auto missing = testing::kStandin / "missing.onnx";
  auto r = timed_model(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "model: " + missing.string() + ": No such file or directory");
  auto temp = tvrl_base::TempDir::create("tvrl-timed-");
  ASSERT_TRUE(temp.ok());
  const auto fifo = temp->path() / "model.onnx";
  // Opening a FIFO for reading normally waits for a writer, so a blocking open would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = timed_model(fifo);  // returns at once
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().display(), "model: " + fifo.string() + ": No such device");
  auto dir = timed_model(testing::kModels);
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(dir.error().is<Model>());
  EXPECT_EQ(dir.error().display().rfind("model: " + testing::kModels.string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace tvrl_tts::kokoro
