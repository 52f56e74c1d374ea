/*
 * Pins down how bracketed directives survive the translation of a slide script, from finding them
 * in a text to the retry after a damaging answer. A translated body is first cleaned with the
 * source script as reference, then checked against it, and a rejection becomes a second prompt
 * that carries the reason. The early suites run single steps over tables of cases; the last runs
 * the whole path with scripted answers in place of a model. Prompts and reasons are compared word
 * for word, so a change of wording has to be made here too.
 */
#include "tvrl_llm/slide_translate.hpp"

#include <gtest/gtest.h>
#include <deque>
#include <string>
#include <vector>

namespace tavrel::translate {
namespace {

using tvrl_base::err;
using Strings = std::vector<std::string>;

TEST(Directives, MatchingRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string kind;
    Strings want;
  };
  // Matches come back in normal form, with a run of white space, newlines and U+3000 included,
  // turned into one space. A marker cut off right after the kind gives nothing, but an unclosed
  // one with more text behind it is taken to the end of the input, without a closing bracket.
  const Case cases[] = {
      {"bare and with value", "a [pause] b [pause: 500ms] c", "pause", {"[pause]", "[pause: 500ms]"}},
      {"longer word is not the kind", "[pausefoo] [pauses x] [pause]", "pause", {"[pause]"}},
      {"needle at the very end", "text [pause", "pause", {}},
      {"unclosed runs to the end", "text [pause  for\nnow", "pause", {"[pause for now"}},
      {"white space collapsed", "[focus:  chart\n1] x", "focus", {"[focus: chart 1]"}},
      {"emph needle skips /emph", "[emph]x[/emph]", "emph", {"[emph]"}},
      {"closing kind", "[emph]x[/emph]", "/emph", {"[/emph]"}},
      {"case-sensitive", "[Pause] [PAUSE]", "pause", {}},
      {"ideographic space collapsed", "[say:\u3000x]", "say", {"[say: x]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(directives(c.text, c.kind), c.want);
  }
}

TEST(Sanitize, RemovesOnlyAddedKindsAndCleansLines) {
  struct Case {
    const char* name;
    std::string source;
    std::string answer;
    std::string want;
  };
  // Added directives are judged by kind: the source's bare [pause] lets [pause: 2s] stay, while
  // [emph] and [/emph], absent from the source, go and leave the x between them. Double spaces are
  // replaced in one pass, so the three spaces before c shrink to two, not one.
  const Case cases[] = {
      {"added emph pair removed, pause kept", "Hello [pause] world",
       "Bonjour monde [pause: 2s] [emph]x[/emph]", "Bonjour monde [pause: 2s] x"},
      {"added pause removed", "Hello world", "Bonjour [pause] monde", "Bonjour monde"},
      {"double-space line", "a", "a  b   c ", "a b  c"},
      {"CRLF lines trimmed", "a\nb", "  one \r\n two\r\n\n", "one\ntwo"},
      {"doubled inner space in an added say stays", "x", "y [say:  zz] w", "y [say: zz] w"},
      {"added say removed", "x", "y [say: zz] w", "y w"},
      {"focus never removed", "x", "[focus: a] y", "[focus: a] y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The padded title shows that the clean-up touches the body and hands the title back
    // unchanged.
    const SlideText out = sanitize(c.source, {" Title ", c.answer});
    EXPECT_EQ(out.body, c.want);
    EXPECT_EQ(out.title, " Title ");
  }
}

TEST(Check, ReasonsWithBothLists) {
  struct Case {
    const char* name;
    std::string source;
    std::string answer;
    std::string reason;  // empty: passes
  };
  // Focus directives have to match in text, but pauses in number: one [pause] against one [pause:
  // 2s] passes, two against one fail. The reason escapes quotes and backslashes, and the C++
  // literals escape them once more.
  const Case cases[] = {
      {"one pause each", "Hello [pause] world", "Bonjour monde [pause: 2s] x", ""},
      {"spaces only", "x", "  \n ", "empty body"},
      {"focus text changed", "[focus: chart 1] Sales grew", "[focus: graphique 1] Les ventes",
       "[focus] directives changed: expected [\"[focus: chart 1]\"], got [\"[focus: graphique 1]\"]"},
      {"pause lost", "a [pause] b [pause]", "a b [pause: 1s]",
       "[pause] directives changed: expected [\"[pause]\", \"[pause]\"], got [\"[pause: 1s]\"]"},
      {"quotes and backslashes escaped", "[focus: \"a\\b\"] x", "y",
       "[focus] directives changed: expected [\"[focus: \\\"a\\\\b\\\"]\"], got []"},
      {"kinds outside the list are not counted", "[reveal: a] x", "y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check(c.source, c.answer);
    if (c.reason.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not read
      // from a passing result.
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      // ASSERT leaves the whole test here, so error() is not read from a result that holds none.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.reason);
    }
  }
}

TEST(Prompt, ExactTexts) {
  const std::string with =
      prompt({"Sales", "[focus: chart 1] Sales grew [pause]\nsecond line"}, Lang::En, Lang::Ja);
  // A body with directives gets them listed in order, plus the rules on position and [say] hints;
  // the second prompt below has one rule against brackets instead. The newline inside the script
  // reaches the prompt unchanged.
  EXPECT_EQ(
      with,
      "You translate the voice-over script of one presentation slide from English to Japanese.\n"
      "The result is read aloud by a text-to-speech voice in a narrated training video.\n"
      "\n"
      "Rules:\n"
      "- Natural, spoken Japanese; keep the meaning, facts, numbers and tone. Do not add or drop content.\n"
      "- The script contains these bracketed directives: [focus: chart 1] [pause]. Copy each one exactly, "
      "character for character, and add no others. Never translate or change the text inside [focus: ...].\n"
      "- Keep each directive at the matching position: the words right after [focus: ...] must still talk "
      "about that element.\n"
      "- Drop [say: ...] pronunciation hints that only make sense in English.\n"
      "- Write numbers and units the way a Japanese narrator would say them.\n"
      "- Keep line breaks: one output line per input line.\n"
      "- Reply as JSON: {\"title\": translated slide title, \"body\": translated script}.\n"
      "\n"
      "Title: Sales\n"
      "Script:\n"
      "[focus: chart 1] Sales grew [pause]\nsecond line");
  const std::string without = prompt({"T", "Plain."}, Lang::Zh, Lang::En);
  EXPECT_EQ(
      without,
      "You translate the voice-over script of one presentation slide from Simplified Chinese to English.\n"
      "The result is read aloud by a text-to-speech voice in a narrated training video.\n"
      "\n"
      "Rules:\n"
      "- Natural, spoken English; keep the meaning, facts, numbers and tone. Do not add or drop content.\n"
      "- The script has no bracketed directives. Do not add any square-bracket markers.\n"
      "- Write numbers and units the way a English narrator would say them.\n"
      "- Keep line breaks: one output line per input line.\n"
      "- Reply as JSON: {\"title\": translated slide title, \"body\": translated script}.\n"
      "\n"
      "Title: T\n"
      "Script:\n"
      "Plain.");
}

// Answers from a list and records each prompt.
struct Scripted {
  // One entry is used up per call. Calling front() on an empty deque is undefined, so a test has
  // to queue at least as many answers as the calls it expects.
  std::deque<tvrl_base::Result<SlideText, std::string>> answers;
  Strings prompts;
  Complete fn() {
    // The callable holds a pointer to this object, so the Scripted has to outlive it.
    return [this](std::string_view p) {
      prompts.emplace_back(p);
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
};

TEST(TranslateWith, RetryOnceWithTheReason) {
  const SlideText source{"Sales", "[focus: chart 1] Sales grew"};
  const std::string reason =
      "[focus] directives changed: expected [\"[focus: chart 1]\"], got [\"[focus: graphique 1]\"]";
  const std::string first = prompt(source, Lang::En, Lang::Zh);
  const std::string retry = first + "\n\nYour previous answer was rejected: " + reason +
                            ". Keep every directive exactly as in the script.";
  {
    SCOPED_TRACE("second answer passes");
    Scripted s;
    s.answers.push_back(SlideText{"Ventes", "[focus: graphique 1] Les ventes"});
    // The directive is right but the spacing is not; the trimmed body expected below shows that
    // the accepted answer is the cleaned one.
    s.answers.push_back(SlideText{"Ventes", " [focus: chart 1]  Les ventes "});
    auto r = translate_with(s.fn(), source, Lang::En, Lang::Zh);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (SlideText{"Ventes", "[focus: chart 1] Les ventes"}));
    EXPECT_EQ(s.prompts, (Strings{first, retry}));
  }
  {
    SCOPED_TRACE("second failure is the error");
    Scripted s;
    s.answers.push_back(SlideText{"V", "[focus: graphique 1] Les ventes"});
    s.answers.push_back(SlideText{"V", "[focus: graphique 1] Les ventes"});
    auto r = translate_with(s.fn(), source, Lang::En, Lang::Zh);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), reason);
  }
  {
    SCOPED_TRACE("empty body twice");
    Scripted s;
    s.answers.push_back(SlideText{"V", "   "});
    s.answers.push_back(SlideText{"V", "   "});
    auto r = translate_with(s.fn(), {"T", "Plain."}, Lang::En, Lang::Zh);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "empty body");
    ASSERT_EQ(s.prompts.size(), 2u);
    EXPECT_NE(s.prompts[1].find("rejected: empty body. Keep"), std::string::npos);
  }
  {
    SCOPED_TRACE("request error is returned without retry");
    Scripted s;
    // The failure comes from the callback itself, not from check(), so there is no reason to feed
    // back and just one prompt is sent.
    s.answers.push_back(err(std::string("completion: refused")));
    auto r = translate_with(s.fn(), source, Lang::En, Lang::Zh);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "completion: refused");
    EXPECT_EQ(s.prompts.size(), 1u);
  }
  {
    SCOPED_TRACE("added pause removed, first answer accepted");
    Scripted s;
    // The source has no pause, so the marker has to be stripped before the check; the single
    // prompt shows that it cost no retry.
    s.answers.push_back(SlideText{"T", "Plain [pause] text."});
    auto r = translate_with(s.fn(), {"T", "Plain."}, Lang::En, Lang::Zh);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "Plain text.");
    EXPECT_EQ(s.prompts.size(), 1u);
  }
}

}  // namespace
}  // namespace tavrel::translate
