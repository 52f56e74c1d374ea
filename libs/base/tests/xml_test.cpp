/*
 * Checks that markup characters are escaped, apostrophes are kept and existing entities are
 * escaped again.
 */
#include "tvrl_base/xml.hpp"

#include <gtest/gtest.h>

namespace tvrl_base {
namespace {

TEST(XmlEscape, EscapesFourCharactersAmpersandFirst) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xml_escape(""), "");
}

}  // namespace
}  // namespace tvrl_base
