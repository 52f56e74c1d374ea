/*
 * Checks the reading of a storyboard patch from JSON: which texts give which value, and which are
 * refused with which message. A text goes through the parser first and the patch reader second,
 * and a refusal from either stage comes back as the same error type. Two tables drive the accepted
 * and refused texts through the local helper. The last test calls the readers directly, because it
 * starts them at a pointer inside a larger document.
 */
#include "tvrl_ir/args.hpp"

#include <gtest/gtest.h>

namespace tavrel::ir {
namespace {

using tvrl_base::json::JsonError;
using tvrl_binder::model::HighlightStyle;

// Parses strictly, as the command layer does, then reads the patch.
tvrl_base::Result<StoryboardPatch, JsonError> read(const std::string& text) {
  auto doc = tvrl_base::json::parse(text);
  // A parse failure is handed on unchanged, so a table row need not say which stage refused its
  // text.
  if (!doc) return tvrl_base::err(std::move(doc).error());
  // The parsed document dies when this function returns, so the patch has to own its strings
  // rather than point into it.
  return read_storyboard_patch(*doc);
}

// A patch may be an object tagged by `op` or an array with the tag first and the fields by
// position. In the object form the keys may come in any order, and keys the variant does not use
// are skipped, as `x`, `y` and the extra `slide` show. A motion that is absent and one that is
// null both read as nullopt. 4294967295 is the largest slide number that fits in 32 bits.
TEST(StoryboardPatchReader, Accepted) {
  const MotionOverride zoom_amber{MotionKind::ZoomAndHighlight, HighlightStyle::GlowAmber};
  struct Case {
    const char* text;
    StoryboardPatch expected;
  } cases[] = {
      {R"({"op":"set_motion","slide":3,"motion":{"kind":"zoom_and_highlight","highlight":"glow_amber"}})",
       SetMotion{3, zoom_amber}},
      {R"({"op":"set_motion","slide":3})", SetMotion{3, std::nullopt}},
      {R"({"op":"set_motion","slide":3,"motion":null})", SetMotion{3, std::nullopt}},
      {R"({"slide":4294967295,"x":1,"op":"set_motion","motion":{"y":[1],"kind":"pan_and_zoom"}})",
       SetMotion{4294967295u, MotionOverride{MotionKind::PanAndZoom, std::nullopt}}},
      {R"({"op":"set_motion","slide":1,"motion":{"kind":"callout_arrow","highlight":null}})",
       SetMotion{1, MotionOverride{MotionKind::CalloutArrow, std::nullopt}}},
      {R"({"op":"replace_yaml","yaml":"schema_version: \"1.0\"\n","slide":"ignored"})",
       ReplaceYaml{"schema_version: \"1.0\"\n"}},
      {R"(["set_motion",3,{"kind":"camera_overview"}])",
       SetMotion{3, MotionOverride{MotionKind::CameraOverview, std::nullopt}}},
      {R"(["set_motion",3])", SetMotion{3, std::nullopt}},
      {R"(["set_motion",3,null])", SetMotion{3, std::nullopt}},
      {R"(["replace_yaml","schema_version: \"1.0\"\n"])", ReplaceYaml{"schema_version: \"1.0\"\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text);
    // The assertion has to come before the dereference below, since a failed result holds no patch
    // to compare.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.expected);
  }
}

// Numbers are not coerced: "3" and 3.0 are refused, and 4294967296 is one past the 32-bit range.
// Array lengths count the tag, so `["set_motion",3,null,1]` has length 4; set_motion takes 2 or 3
// entries and replace_yaml exactly 2. Variant names are case-sensitive, and a null that is fine
// for `motion` or `highlight` is refused for `slide`, `yaml` and `op`.
TEST(StoryboardPatchReader, Refused) {
  struct Case {
    const char* text;
    const char* message;  // the start of the message
  } cases[] = {
      {R"({"slide":3})", "missing field `op`"},
      {R"({"op":"set_mot","slide":3})", "unknown variant `set_mot`, expected `set_motion` or `replace_yaml`"},
      {R"({"op":null,"slide":3})", "invalid type: null, expected variant identifier"},
      {R"({"op":"set_motion"})", "missing field `slide`"},
      {R"({"op":"replace_yaml"})", "missing field `yaml`"},
      {R"({"op":"replace_yaml","yaml":null})", "invalid type: null, expected a string"},
      {R"({"op":"set_motion","slide":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"op":"set_motion","slide":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"op":"set_motion","slide":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"op":"set_motion","slide":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"set_motion","slide":null})", "invalid type: null, expected u32"},
      {R"({"op":"set_motion","slide":3,"slide":4})", "duplicate field `slide`"},
      {R"({"op":"set_motion","slide":3,"motion":{"kind":"pan_and_zoom","kind":"pan_and_zoom"}})",
       "duplicate field `kind`"},
      {R"({"op":"set_motion","slide":3,"motion":{}})", "missing field `kind`"},
      {R"({"op":"set_motion","slide":3,"motion":{"highlight":"glow_amber"}})", "missing field `kind`"},
      {R"({"op":"set_motion","slide":3,"motion":{"kind":"zoom"}})",
       "unknown variant `zoom`, expected one of `zoom_and_highlight`, `pan_and_zoom`, `callout_arrow`, "
       "`camera_overview`"},
      {R"({"op":"set_motion","slide":3,"motion":{"kind":"pan_and_zoom","highlight":"GLOW_AMBER"}})",
       "unknown variant `GLOW_AMBER`, expected one of `pulse_border_teal`, `glow_amber`"},
      {R"({"op":"set_motion","slide":3,"motion":"pan_and_zoom"})",
       "invalid type: string \"pan_and_zoom\", expected struct MotionOverride"},
      {R"(["set_motion"])", "invalid length 1"},
      {R"(["set_motion",3,null,1])", "invalid length 4"},
      {R"(["replace_yaml"])", "invalid length 1"},
      {R"(["replace_yaml","a","b"])", "invalid length 3"},
      {R"([])", "invalid length 0"},
      {R"([3,"set_motion"])", "invalid type: integer `3`, expected variant identifier"},
      {R"(["nope",3])", "unknown variant `nope`"},
      {R"(["set_motion","3"])", "invalid type: string \"3\", expected u32"},
      {R"("set_motion")", "invalid type: string \"set_motion\", expected internally tagged enum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text);
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // whatever follows, such as the location, is left open.
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
  }
}

TEST(StoryboardPatchReader, MessagesNameTheLocationAndNestedPointersWork) {
  auto doc = tvrl_base::json::parse("{\"args\":{\"patch\":{\n\"op\":\"set_motion\",\n\"slide\":\"3\"}}}");
  ASSERT_TRUE(doc.ok());
  auto r = read_storyboard_patch(*doc, "/args/patch");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find(" at line 3 column"), std::string::npos) << r.error().message;

  auto ok = tvrl_base::json::parse(R"({"motion":{"kind":"pan_and_zoom","highlight":"shadow_focus"}})");
  ASSERT_TRUE(ok.ok());
  auto m = read_motion_override(*ok, "/motion");
  ASSERT_TRUE(m.ok()) << m.error().message;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*m, (MotionOverride{MotionKind::PanAndZoom, HighlightStyle::ShadowFocus}));
}

}  // namespace
}  // namespace tavrel::ir
