// Throughput of the Chinese segmenter and phonemizer, in characters per second.
#include <benchmark/benchmark.h>

#include <string>

#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/zh/jieba.hpp"
#include "tvrl_g2p/zh/phonemize.hpp"

namespace {

// About 10,000 characters of ordinary narration with a few Latin words and numbers.
std::string sample_text() {
  const std::string para =
      "今天我们来看一下这个项目的整体架构。首先，用户在浏览器里打开应用，"
      "上传一份包含二十张幻灯片的演示文稿；系统会自动提取每一页的标题和正文，"
      "然后生成讲解稿。其次，语音合成模块把讲解稿变成自然的中文语音，"
      "并且根据时间轴让镜头跟随重点内容移动。最后，导出一段1080p的视频，"
      "大约需要3分钟。他来到了网易杭研大厦，和清华大学的老师讨论iPhone的用户体验。";
  // Counted in code points, not bytes: a Chinese character takes three bytes in UTF-8, so size()
  // would overstate the length nearly threefold and the text would come out far too short.
  const std::size_t per = tvrl_base::count_code_points(para);
  // Only whole paragraphs are added, and the loop stops before one would pass 10,000. The text
  // therefore ends at a sentence end and falls short of 10,000 by less than one paragraph.
  std::string text;
  while (tvrl_base::count_code_points(text) + per <= 10000) text += para;
  return text;
}

void BM_Cut(benchmark::State& state) {
  const auto& seg = tvrl_g2p::zh::jieba::get();
  const std::string text = sample_text();
  for (auto _ : state) benchmark::DoNotOptimize(seg.cut(text));
  // Characters per pass times passes; the library divides this by the measured time to give
  // items_per_second.
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(tvrl_base::count_code_points(text)));
  state.SetLabel("items = characters");
}
BENCHMARK(BM_Cut)->Unit(benchmark::kMillisecond);

void BM_TaggedCut(benchmark::State& state) {
  const auto& seg = tvrl_g2p::zh::jieba::get();
  const std::string text = sample_text();
  // Same text and same item count as BM_Cut, so the two rates can be compared directly.
  for (auto _ : state) benchmark::DoNotOptimize(seg.posseg(text));
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(tvrl_base::count_code_points(text)));
  state.SetLabel("items = characters");
}
BENCHMARK(BM_TaggedCut)->Unit(benchmark::kMillisecond);

// The whole pipeline on a 10,000-character text.
void BM_Phonemize(benchmark::State& state) {
  const std::string text = sample_text();
  // Build every table (Chinese and English) before timing.
  benchmark::DoNotOptimize(tvrl_g2p::zh::phonemize_segments("预热iPhone"));
  for (auto _ : state) benchmark::DoNotOptimize(tvrl_g2p::zh::phonemize_segments(text));
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(tvrl_base::count_code_points(text)));
  state.SetLabel("items = characters");
}
BENCHMARK(BM_Phonemize)->Unit(benchmark::kMillisecond);

}  // namespace
