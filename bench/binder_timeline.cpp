// Timelines for a 60-slide deck whose slides each narrate 200 words.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tvrl_binder/estimate.hpp"
#include "tvrl_binder/timeline.hpp"

namespace {

using namespace tvrl_binder;

// Keeps a slide's plan beside the speech it was made for, since build_timeline takes both.
struct Slide {
  model::SlidePlan plan;
  story::Spoken spoken;
};

std::vector<Slide> deck() {
  const char* const words[] = {"revenue", "grew", "in",    "the",  "third", "quarter,",
                               "while",   "costs", "fell.", "Margins", "rose", "again;"};
  std::vector<Slide> slides;
  for (std::uint32_t s = 1; s <= 60; ++s) {
    Slide slide;
    for (int w = 0; w < 200; ++w) {
      if (w > 0) slide.spoken.text += ' ';
      // 7 shares no factor with 12, so any 12 words in a row use the whole list once; `s` shifts
      // the start, and slide 1 begins "grew fell. the".
      slide.spoken.text += words[(w * 7 + s) % 12];
    }
    slide.spoken.directives.push_back({story::kind::Pause{400}, 50, 0});
    slide.spoken.directives.push_back({story::kind::EmphStart{}, 100, 0});
    slide.spoken.directives.push_back({story::kind::EmphEnd{}, 140, 0});
    slide.plan.slide_index = s;
    slide.plan.template_ = "data_focus_v1";
    slide.plan.transition = {model::TransitionEffect::FadeCross, std::nullopt, 700};
    for (int a = 0; a < 6; ++a) {
      model::Action action;
      action.type = a == 0 ? model::ActionType::CameraOverview : model::ActionType::ZoomAndHighlight;
      action.trigger_word = words[(a * 5 + s) % 12];
      // 200 words repeat each list entry at least 16 times, so occurrences 1 to 6 all exist. On
      // slide 1 the last action waits for the sixth "in".
      action.occurrence = static_cast<std::uint32_t>(a + 1);
      action.duration_ms = 1500;
      // Actions 1, 3 and 5 name an element; the others leave it unset.
      if (a % 2 == 1) action.element_spid = static_cast<std::uint32_t>(a);
      slide.plan.actions.push_back(action);
    }
    slides.push_back(std::move(slide));
  }
  return slides;
}

void BM_DeckTimelines(benchmark::State& state) {
  const std::vector<Slide> slides = deck();
  for (auto _ : state) {
    for (const Slide& slide : slides) {
      // Estimated anew in each pass because fit_to_audio changes the sentences in place, so the
      // estimate is part of the measured time. The audio is a second longer than estimated, which
      // gives the fitting something to do.
      auto est = estimate::estimated_speech(slide.spoken, story::Lang::En);
      const std::uint32_t audio = est.total_ms + 1000;
      estimate::fit_to_audio(est.sentences, audio);
      timeline::TimelineOptions options;
      options.trigger_preroll_ms = 180;
      auto tl = timeline::build_timeline(slide.plan, slide.spoken, est.sentences, audio,
                                         story::Lang::En, std::move(options));
      benchmark::DoNotOptimize(tl);
    }
  }
  // Items are slides, 60 to an iteration, so items/s reads as slide timelines per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(slides.size()));
}
BENCHMARK(BM_DeckTimelines)->Unit(benchmark::kMillisecond);

}  // namespace
