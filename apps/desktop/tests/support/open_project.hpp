// An English project of a generated deck, opened in a fresh shared state (its
// workspace and registry entry), with the speech fixture models in place.
#pragma once

#include <gtest/gtest.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_project/layout.hpp"

#include "commands/project_commands.hpp"
#include "state/app_state.hpp"
#include "support/deck_builder.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel::testing {

// One slide: hidden or not, and its narration (none: no script section).
struct OpenSlide {
  // Only adds show="0" to the slide's markup. Whether a hidden slide gets a script section still
  // depends on its narration alone.
  bool hidden = false;
  std::optional<std::string> narration = "Revenue grew steadily in every region this quarter.";
};

// Builds one slide's section: a header between two "---" lines, then the body and a blank line, so
// sections can be joined by plain appending. For slide 2 the header says "slide: 2" and "title:
// T2". The body goes in unescaped.
inline std::string english_section(std::uint32_t slide, const std::string& body) {
  return "---\nslide: " + std::to_string(slide) + "\ntitle: T" + std::to_string(slide) +
         "\nvoice_style: warm\nlang: en\n---\n" + body + "\n\n";
}

// Members are initialised in this order and destroyed in reverse, so this object's hold on the
// shared state goes before the temporary folder, and the speech fixture goes last.
struct OpenDeck {
  tavrel::synthesize::testing::SpeechEnv speech;
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-open-").value());
  std::shared_ptr<commands::Shared> shared = commands::AppState::with_demo().shared();
  // Stays empty when registering the project failed.
  std::string id;
  std::filesystem::path root;

  explicit OpenDeck(const std::vector<OpenSlide>& slides) {
    namespace t = tvrl_pptx::testing;
    t::DeckBuilder d;
    std::string story;
    // Slide numbers start at 1 and follow the deck, not the script: with narration on the first
    // and third of three slides, the story has sections 1 and 3 only.
    for (std::size_t i = 0; i < slides.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      d.slide(
          {t::shape(2, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>", "Heading " + n) +
               t::shape(3, t::xfrm(457200, 1600200, 8229600, 4525963), "", "Revenue grew in region " + n),
           slides[i].hidden ? "show=\"0\"" : "", "", "", "", ""});
      if (slides[i].narration)
        story += english_section(static_cast<std::uint32_t>(i + 1), *slides[i].narration);
    }
    d.write(tmp.path() / "deck.pptx");
    auto made = tvrl_project::store::ProjectStore::create(tmp.path() / "deck.pptx", tmp.path());
    EXPECT_TRUE(made.ok()) << made.error().display();
    tvrl_project::store::ProjectStore store = std::move(made).value();
    // The language is set in memory first, so that write_meta puts it on disk before the project
    // is registered.
    store.meta().settings.lang = tvrl_binder::story::Lang::En;
    EXPECT_TRUE(store.write_meta().ok());
    EXPECT_TRUE(store.write_story(tvrl_binder::story::Lang::En, story).ok());
    // Must be read before the store is moved away by the registration below.
    root = store.root();
    auto view = commands::project_commands::register_project(state(), std::move(store));
    EXPECT_TRUE(view.ok()) << view.error().text();
    if (view.ok()) id = view->project_id;
  }

  // A new AppState over the same shared pointer, so whatever it changes there is seen by later
  // calls and by with_store.
  commands::AppState state() const { return commands::AppState(shared); }

  template <class F>
  auto with_store(F f) {
    // The handle is a local declared before the lock, so it outlives the lock on its mutex. The
    // callback runs with the mutex held and must not take it again.
    commands::ProjectHandle h = shared->project_handle(id);
    std::lock_guard lock(h->mutex);
    return f(h->project.store);
  }

  std::filesystem::path audio(tvrl_binder::story::Lang lang, std::uint32_t slide) const {
    return tvrl_project::layout::Layout(root).slide_audio(lang, slide);
  }
  std::filesystem::path timeline(tvrl_binder::story::Lang lang, std::uint32_t slide) const {
    return tvrl_project::layout::Layout(root).slide_timeline(lang, slide);
  }
  // Needs both files: audio without its timeline does not count as voiced.
  bool voiced(tvrl_binder::story::Lang lang, std::uint32_t slide) const {
    return std::filesystem::exists(audio(lang, slide)) && std::filesystem::exists(timeline(lang, slide));
  }
};

}  // namespace tavrel::testing
