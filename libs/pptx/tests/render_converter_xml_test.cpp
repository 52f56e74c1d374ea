// The slide XML the office converter reads: date fields and equations.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {
namespace {

// Stands for an empty result in the table: converter_xml returns no text when it has nothing to
// rewrite.
constexpr const char* kNone = "(unchanged)";

// An alternative that requires a14 and holds an m:oMath. The cases put it before different
// fallbacks, and its length is used to work out the size expected of the nested input below.
const std::string kMathChoice =
    "<mc:Choice xmlns:a14=\"http://schemas.microsoft.com/office/drawing/2010/main\" Requires=\"a14\">"
    "<p:sp><p:txBody><a:p><a14:m><m:oMathPara><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></m:oMathPara>"
    "</a14:m></a:p></p:txBody></p:sp></mc:Choice>";

TEST(ConverterXml, DateFieldsAndEquationsOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A field counts as a date when its type begins with datetime, so datetimeX is rewritten while
  // slidenum stays, even with the word datetime as its text. The new run keeps the field's own
  // prefix and its a:rPr, but loses a:pPr. An equation's choices go only if the fallback has
  // content, as otherwise nothing would be left to draw. One broken tag anywhere leaves the whole
  // text alone, including date fields before it that are complete.
  const Case cases[] = {
      {"date field becomes a run with its stored text",
       "<a:p><a:r><a:t>Due </a:t></a:r><a:fld id=\"{1}\" type=\"datetime1\"><a:rPr lang=\"en-US\"/><a:pPr/>"
       "<a:t>3/14/2019</a:t></a:fld></a:p>",
       "<a:p><a:r><a:t>Due </a:t></a:r><a:r><a:rPr lang=\"en-US\"/><a:t>3/14/2019</a:t></a:r></a:p>"},
      {"paragraph properties with content are left out",
       "<a:fld type='datetime'><a:pPr algn=\"r\"><a:buNone/></a:pPr><a:t>Friday</a:t></a:fld>",
       "<a:r><a:t>Friday</a:t></a:r>"},
      {"an empty date field keeps its empty text", "<x:p><x:fld type=\"datetime13\"/></x:p>",
       "<x:p><x:r><x:t></x:t></x:r></x:p>"},
      {"attribute values may hold markup characters",
       "<a:fld id=\"a>b/\" type=\"datetime2\"><a:t>12:00</a:t></a:fld>", "<a:r><a:t>12:00</a:t></a:r>"},
      {"a slide number field is left to the converter",
       "<a:p><a:fld type=\"slidenum\"><a:t>7</a:t></a:fld><a:fld type=\"datetimeX\"/></a:p>",
       "<a:p><a:fld type=\"slidenum\"><a:t>7</a:t></a:fld><a:r><a:t></a:t></a:r></a:p>"},
      {"slide number alone", "<a:p><a:fld type=\"slidenum\"><a:t>datetime</a:t></a:fld></a:p>", kNone},
      {"a field in a comment is text", "<a:p><!-- <a:fld type=\"datetime1\"> --></a:p>", kNone},
      {"equation: its choices are left out, so its fallback is read",
       "<p:spTree><mc:AlternateContent xmlns:mc=\"urn:mc\" xmlns:a14=\"urn:a14\">\n " + kMathChoice + kMathChoice +
           "\n <mc:Fallback><p:sp><p:blipFill><a:blip r:embed=\"rId2\"><a14:x/></a:blip></p:blipFill></p:sp>"
           "</mc:Fallback></mc:AlternateContent><p:sp/></p:spTree>",
       "<p:spTree><mc:AlternateContent xmlns:mc=\"urn:mc\" xmlns:a14=\"urn:a14\">\n \n <mc:Fallback><p:sp>"
       "<p:blipFill><a:blip r:embed=\"rId2\"><a14:x/></a:blip></p:blipFill></p:sp></mc:Fallback>"
       "</mc:AlternateContent><p:sp/></p:spTree>"},
      {"a date field inside the fallback is rewritten too",
       "<mc:AlternateContent>" + kMathChoice +
           "<mc:Fallback><a:fld type=\"datetime1\"><a:t>1999</a:t></a:fld></mc:Fallback></mc:AlternateContent>",
       "<mc:AlternateContent><mc:Fallback><a:r><a:t>1999</a:t></a:r></mc:Fallback></mc:AlternateContent>"},
      {"other alternate content is the converter's",
       "<mc:AlternateContent><mc:Choice Requires=\"p14\"><p:transition/></mc:Choice>"
       "<mc:Fallback><p:other/></mc:Fallback></mc:AlternateContent><a:t>oMath</a:t>",
       kNone},
      {"an equation without a fallback stays",
       "<mc:AlternateContent>" + kMathChoice + "<mc:Fallback/></mc:AlternateContent>", kNone},
      {"markup that is not well formed is left as it is",
       "<a:p><a:fld type=\"datetime1\"><a:t>x</a:t></a:p>", kNone},
      {"an unclosed tag is left as it is", "<a:fld type=\"datetime1\"><a:t>x</a:t></a:fld><a:p", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = converter_xml(c.in);
    // An empty result turns into the marker, so one comparison covers both the rewritten and the
    // unchanged cases.
    EXPECT_EQ(got.value_or(kNone), c.out);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above when it builds with AddressSanitizer. The constant only
// widens the time limit of the next test.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(ConverterXml, HostileMarkupInLinearTime) {
  // Many unclosed fields, then many nested alternate contents each with an equation.
  std::string fields;
  // None of the 200000 fields is closed, so a search for each one's end that ran through the rest
  // of the text would take quadratic time. The markup is not well formed, so no result is
  // expected.
  for (int i = 0; i < 200000; ++i) fields += "<a:fld type=\"datetime1\">";
  std::string nested;
  // Each level opens inside the fallback of the one before, which gives 100000 nested
  // alternatives. The closing tags are added after the innermost text, so unlike the first input
  // this one is well formed.
  for (int i = 0; i < 100000; ++i) nested += "<mc:AlternateContent>" + kMathChoice + "<mc:Fallback>";
  nested += "<a:t>deep</a:t>";
  for (int i = 0; i < 100000; ++i) nested += "</mc:Fallback></mc:AlternateContent>";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(converter_xml(fields));
  const auto rewritten = converter_xml(nested);
  ASSERT_TRUE(rewritten);
  // Only the outer 256 levels lose their choice, one copy of kMathChoice each, and the deeper ones
  // keep theirs. Apart from those copies no byte may be missing, and the next line checks that the
  // innermost text is still there.
  EXPECT_EQ(rewritten->size(), nested.size() - 256 * kMathChoice.size());  // the outer 256 levels
  EXPECT_NE(rewritten->find("<a:t>deep</a:t>"), std::string::npos);
  // A quadratic pass over these inputs takes minutes; the bound only has to tell that apart,
  // also under AddressSanitizer, where this work is several times slower.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kSanitized ? 60 : 10));
}

}  // namespace
}  // namespace tvrl_pptx::render
