// Translating one narration section with the language model while keeping the
// bracketed directives its camera actions are anchored to.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_ir/translate.hpp"
#include "tvrl_llm/llm_server.hpp"

namespace tavrel::translate {

using tvrl_binder::story::Lang;

// A slide translator: one section in, its translation or an error text out.
class Translator {
 public:
  virtual ~Translator() = default;
  virtual tvrl_base::Result<SlideText, std::string> translate(const SlideText& source, Lang from,
                                                              Lang to) = 0;
};

// "Simplified Chinese", "Japanese" or "English".
std::string_view language_name(Lang lang);

// The directives of one kind ("pause" matches "[pause]" and "[pause: 1s]",
// not "[pauses]"), in text order, each with its white-space runs collapsed to
// one space. A directive without a closing bracket runs to the end.
std::vector<std::string> directives(std::string_view text, std::string_view kind);

// Removes the pause, speed, break, emph, /emph and say directives the source
// does not have, collapses doubled spaces once and trims every line and the
// body. The title is kept as it is.
SlideText sanitize(std::string_view source_body, SlideText translated);

// "empty body", or "[<kind>] directives changed: expected [...], got [...]"
// at the first directive kind whose focus texts or counts differ.
tvrl_base::Result<void, std::string> check(std::string_view source_body, std::string_view translated_body);

// The translation request for one section.
std::string prompt(const SlideText& source, Lang from, Lang to);

// One {title, body} answer to a prompt, or an error text.
using Complete = std::function<tvrl_base::Result<SlideText, std::string>(std::string_view prompt)>;

// One request, sanitise and check; on a failed check one retry carrying the
// reason. Fails with the completion's error text (no retry) or the second
// check's reason.
tvrl_base::Result<SlideText, std::string> translate_with(const Complete& complete, const SlideText& source,
                                                         Lang from, Lang to);

// The language-model server as a slide translator; dropping it kills the server.
class LlamaSlideTranslator final : public Translator {
 public:
  explicit LlamaSlideTranslator(LlamaTranslator llama) : llama_(std::move(llama)) {}
  tvrl_base::Result<SlideText, std::string> translate(const SlideText& source, Lang from, Lang to) override;
  const LlamaTranslator& llama() const { return llama_; }

 private:
  LlamaTranslator llama_;
};

// locate, then a server without projector; `stopped` as in Waits. Fails with
// the text of either.
tvrl_base::Result<std::unique_ptr<Translator>, std::string> start_llama(
    const std::function<bool()>& stopped = {});

}  // namespace tavrel::translate
