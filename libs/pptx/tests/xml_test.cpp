/*
 * Pins down the XML reader: byte decoding, canonical names, text and attribute values, alternate
 * content, queries, the depth limit and the exact error texts. Most tests parse a literal through
 * must_parse and inspect the nodes, while failing input goes through parse_error. Nodes are read
 * while their Tree is still in scope, so each test keeps the Tree in a local variable.
 */
#include "tvrl_pptx/xml.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/deck_builder.hpp"

using tvrl_pptx::xml::Node;
using tvrl_pptx::xml::parse;
using tvrl_pptx::xml::Tree;

namespace {

constexpr const char* kP = "http://schemas.openxmlformats.org/presentationml/2006/main";
// The Strict form of the namespace has a different URI from the transitional one above, yet must
// lead to the same p prefix.
constexpr const char* kPStrict = "http://purl.oclc.org/ooxml/presentationml/main";
constexpr const char* kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* kRStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr const char* kMc = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr const char* kP14 = "http://schemas.microsoft.com/office/powerpoint/2010/main";

// Reports a failed parse and then hands back a stand-alone dummy element, so the calling test can
// go on without unwrapping a missing value. The fatal ASSERT macros cannot be used here, as they
// need a function returning void.
Tree must_parse(const std::string& text) {
  auto t = parse(text);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
  if (!t.ok()) return std::move(parse("<empty/>").value());
  return std::move(t).value();
}

// An unexpected success is recorded here and yields no message, so the caller's comparison fails
// as well.
std::string parse_error(const std::string& text) {
  auto t = parse(text);
  EXPECT_FALSE(t.ok());
  return t.ok() ? std::string() : t.error().message;
}

// Numbers the tags by level, so nested(2) opens e1 and e2 and closes them in reverse. The number
// in an error text then tells the depth reached.
std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<e" + std::to_string(i + 1) + ">";
  for (std::size_t i = depth; i > 0; --i) s += "</e" + std::to_string(i) + ">";
  return s;
}

}  // namespace

TEST(XmlDecode, ByteOrderMarksAndInvalidInput) {
  using tvrl_pptx::xml::decode_bytes;
  EXPECT_EQ(decode_bytes("\xEF\xBB\xBFhi"), "hi");
  EXPECT_EQ(decode_bytes(tvrl_pptx::testing::utf16_with_bom("a\xE6\xBC\xA2\xF0\x9F\x98\x80")),
            "a\xE6\xBC\xA2\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_bytes(tvrl_pptx::testing::utf16_with_bom("ab", true)), "ab");
  EXPECT_EQ(decode_bytes(std::string("\xFF\xFE", 2)), "");
  // The length is passed because the literal holds a zero byte, at which the one-argument
  // constructor would stop.
  EXPECT_EQ(decode_bytes(std::string("\xFF\xFE" "a\0b", 5)), "a");  // odd last byte ignored
  EXPECT_EQ(decode_bytes(std::string("\xFF\xFE\x00\xD8x\0", 6)), "\xEF\xBF\xBDx");  // lone surrogate
  // The invalid byte becomes U+FFFD and its neighbours survive.
  EXPECT_EQ(decode_bytes("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

// Names depend on the namespace URI and not on the prefix written: pml becomes p and d becomes a.
// An unknown namespace is spelled out in braces, and the undeclared prefix x is dropped.
TEST(XmlNames, CanonicalPrefixesForEveryForm) {
  std::string doc = std::string("<pml:sld xmlns:pml=\"") + kPStrict + "\" xmlns:d=\"" + kA +
                    "\" xmlns:rr=\"" + kRStrict +
                    "\" xmlns=\"urn:other\">"
                    "<d:off rr:id=\"rId1\" plain=\"1\"/><x:foo/><bar/>"
                    "<q xmlns=\"\"><inner/></q></pml:sld>";
  Tree t = must_parse(doc);
  Node root = t.root();
  EXPECT_EQ(root.name(), "p:sld");
  std::vector<std::string> names;
  for (Node c : root.children()) names.emplace_back(c.name());
  EXPECT_EQ(names, (std::vector<std::string>{"a:off", "foo", "{urn:other}bar", "q"}));
  Node off = *root.child("a:off");
  EXPECT_EQ(off.attr("r:id"), "rId1");
  EXPECT_EQ(off.attr("plain"), "1");  // unprefixed attributes never take the default namespace
  EXPECT_EQ(off.attrs().size(), 2u);
  EXPECT_TRUE(root.attrs().empty());  // namespace declarations are not attributes
  EXPECT_EQ(root.path({"q", "inner"})->name(), "inner");
  EXPECT_EQ(tvrl_pptx::xml::canonical_prefix(kP), "p");
  EXPECT_EQ(tvrl_pptx::xml::canonical_prefix("urn:other"), std::nullopt);
}

TEST(XmlText, ReferencesWhitespaceAndCdata) {
  Tree t = must_parse(
      "<r a=\"x\ny\r\nz\" a=\"second\" b=\"&amp;&#x41;\" c=\"&nbsp;q\n\"><t>  &amp;&#x41;&nbsp;&#0;"
      "<![CDATA[<b>\r\n]]>\r\n </t><u/>tail</r>");
  Node r = t.root();
  // A line feed and a CR LF pair each become one space, and the first of two equal names wins the
  // lookup.
  EXPECT_EQ(r.attr("a"), "x y z");
  EXPECT_EQ(r.attrs().size(), 4u);  // the repeated name stays
  EXPECT_EQ(r.attrs()[1].value, "second");
  EXPECT_EQ(r.attr("b"), "&A");
  EXPECT_EQ(r.attr("c"), "&nbsp;q\n");  // unresolvable reference: taken as written
  // The unknown entity and the reference to character zero leave nothing behind. CR LF inside
  // CDATA is kept, while the one after it shrinks to a line feed, which gives the sequence CR LF
  // LF.
  EXPECT_EQ(r.child("t")->text(), "  &A<b>\r\n\n ");
  EXPECT_EQ(r.text(), "tail");
}

TEST(XmlText, TextAroundChildrenIsConcatenated) {
  Tree t = must_parse("<a>one<b>x</b>two<c/>three</a>");
  EXPECT_EQ(t.root().text(), "onetwothree");
}

// The children of the chosen branch take the place of the whole element among its siblings. A
// Choice counts when all prefixes in Requires lead to understood namespaces, so p14 passes but p14
// with v does not. A Choice without Requires is taken, and with no match and no Fallback nothing
// remains.
TEST(XmlAlternateContent, ChoosesUnderstoodChoiceThenFallback) {
  auto doc = [](const std::string& requires_attr, bool fallback) {
    return std::string("<p:sld xmlns:p=\"") + kP + "\" xmlns:mc=\"" + kMc + "\" xmlns:p14=\"" +
           kP14 + "\" xmlns:v=\"urn:vendor\"><p:a/><mc:AlternateContent><mc:Choice" +
           requires_attr + "><p:chosen/><p:chosen2/></mc:Choice>" +
           (fallback ? "<mc:Fallback><p:fb/></mc:Fallback>" : "") +
           "</mc:AlternateContent><p:z/></p:sld>";
  };
  struct Case {
    std::string requires_attr;
    bool fallback;
    std::vector<std::string> children;
  } cases[] = {
      {" Requires=\"p14\"", true, {"p:a", "p:chosen", "p:chosen2", "p:z"}},
      {"", true, {"p:a", "p:chosen", "p:chosen2", "p:z"}},
      {" Requires=\"p14 v\"", true, {"p:a", "p:fb", "p:z"}},
      {" Requires=\"undeclared\"", true, {"p:a", "p:fb", "p:z"}},
      {" Requires=\"v\"", false, {"p:a", "p:z"}},
  };
  for (const auto& c : cases) {
    Tree t = must_parse(doc(c.requires_attr, c.fallback));
    std::vector<std::string> names;
    for (Node n : t.root().children()) names.emplace_back(n.name());
    EXPECT_EQ(names, c.children) << c.requires_attr;
  }
}

// The inner element shrinks to leaf before the outer Fallback is spliced in, so leaf comes ahead
// of its sibling after.
TEST(XmlAlternateContent, NestedIsResolvedInsideOut) {
  std::string doc = std::string("<r xmlns:mc=\"") + kMc +
                    "\"><mc:AlternateContent><mc:Choice Requires=\"zz\"/><mc:Fallback>"
                    "<mc:AlternateContent><mc:Fallback><leaf/></mc:Fallback></mc:AlternateContent>"
                    "<after/></mc:Fallback></mc:AlternateContent></r>";
  Tree t = must_parse(doc);
  std::vector<std::string> names;
  for (Node n : t.root().children()) names.emplace_back(n.name());
  EXPECT_EQ(names, (std::vector<std::string>{"leaf", "after"}));
}

TEST(XmlQueries, FindOrderAndPath) {
  Tree t = must_parse("<r><a><x id=\"1\"><x id=\"2\"/></x></a><x id=\"3\"/><b/></r>");
  Node r = t.root();
  EXPECT_EQ(r.find("x")->attr("id"), "1");
  EXPECT_EQ(r.find("r"), std::nullopt);  // the node itself is never a candidate
  // Matches come in document order, a parent before its descendants; children_named looks one
  // level down only and so finds just the x with id 3.
  std::vector<Node> all;
  r.find_all("x", all);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].attr("id"), "2");
  EXPECT_EQ(all[2].attr("id"), "3");
  EXPECT_EQ(r.children_named("x").size(), 1u);
  EXPECT_EQ(r.path({}), r);
  EXPECT_EQ(r.path({"a", "x", "x"})->attr("id"), "2");
  EXPECT_EQ(r.path({"b", "x"}), std::nullopt);
}

// The root counts as level 1, so 256 levels pass and the 257th start tag is refused. An element
// that closes itself counts too, as the insertion into e256 shows.
TEST(XmlLimits, DepthLimit) {
  EXPECT_TRUE(parse(nested(256)).ok());
  EXPECT_EQ(parse_error(nested(257)), "xml nesting deeper than 256 at <e257>");
  std::string empty_at_257 = nested(256);
  empty_at_257.insert(empty_at_257.find("</e256>"), "<deep/>");
  EXPECT_EQ(parse_error(empty_at_257), "xml nesting deeper than 256 at <deep>");
}

// The number at the end of a message is an offset from the start of the input: the stray end tag
// for b starts at 3, after the three characters of the opening tag. An unclosed quote swallows the
// rest, so that error points at 0, where its tag began.
TEST(XmlErrors, FixedTexts) {
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {"<?xml version=\"1.0\"?><!-- c -->", "empty document"},
      {"", "empty document"},
      {"just text", "empty document"},
      {"<a><b/>", "unexpected end of document"},
      {"</a>", "unbalanced end tag"},
      {"<a></b>", "xml: mismatched end tag: expected </a>, found </b> at 3"},
      {"<a><!-- never closed", "xml: unterminated comment at 3"},
      {"<a x=\"1></a>", "xml: unterminated tag at 0"},
      {"<a xmlns:q=\"\"/>", "xml: invalid namespace declaration at 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.message) << c.input;
}

// The external entity is not expanded; its reference adds no text and parsing goes on.
TEST(XmlParse, IgnoresDoctypeAndUndefinedEntities) {
  Tree t = must_parse(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!DOCTYPE r [<!ENTITY e SYSTEM "
      "\"file:///etc/passwd\">]><r>&e;ok</r>");
  EXPECT_EQ(t.root().text(), "ok");
}

// A name without a value and a value without quotes are both dropped, and the well-formed
// attribute after them is still read.
TEST(XmlParse, MalformedAttributesAreSkipped) {
  Tree t = must_parse("<r bare x=unquoted y=\"1\"/>");
  ASSERT_EQ(t.root().attrs().size(), 1u);
  EXPECT_EQ(t.root().attr("y"), "1");
}
