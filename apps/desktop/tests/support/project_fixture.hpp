// Decks and project folders for the state and lifecycle tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/deck_builder.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_project/store.hpp"

namespace tavrel::testing {

// A deck of titled slides, one per text, written to `path`.
inline void write_deck(const std::filesystem::path& path, const std::vector<std::string>& bodies) {
  namespace t = tvrl_pptx::testing;
  t::DeckBuilder d;
  int n = 0;
  for (const std::string& body : bodies) {
    const std::string title = "Slide " + std::to_string(++n);
    d.slide({t::shape(2, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>", title) +
                 t::shape(3, t::xfrm(457200, 1600200, 8229600, 4525963), "", body),
             "", "", "", "", ""});
  }
  d.write(path);
}

inline std::vector<std::string> english_bodies() {
  return {"Revenue grew in every region", "Costs fell while margins rose", "We expect steady growth"};
}

// A created project "<parent>/<stem>.tavpro" holding its lock.
inline tvrl_project::store::ProjectStore create_project(const std::filesystem::path& parent,
                                                        const std::string& stem = "deck") {
  std::filesystem::create_directories(parent);
  const auto deck = parent / (stem + ".pptx");
  write_deck(deck, english_bodies());
  auto store = tvrl_project::store::ProjectStore::create(deck, parent);
  if (!store) ADD_FAILURE() << store.error().display();
  return std::move(store).value();
}

}  // namespace tavrel::testing
