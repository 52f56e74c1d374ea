/*
 * Turns a phoneme string into audio samples and timed phonemes with a loaded model. The text is
 * cleaned and split into chunks, and each chunk goes through the model in turn: characters become
 * tokens, the audio is appended to one growing buffer, and durations, if the model gives them,
 * become sample marks and then seconds. Trimming works on the tail of that buffer before the next
 * chunk arrives, so the marks must be moved in the same step. A last pass over the whole buffer
 * lengthens the pauses. An error at any chunk drops the audio made so far.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "kokoro_impl.hpp"
#include "tvrl_base/debug.hpp"
#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_tts/chunk.hpp"
#include "tvrl_tts/silence.hpp"

namespace tvrl_tts::kokoro {
namespace {

using tvrl_base::err;

constexpr std::size_t kStyleWidth = 256;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Overflow needs two operands of the same sign, so the sign of b alone tells which end to stop at:
// kMax + 1 gives kMax, kMin + -1 gives kMin.
std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

std::int64_t to_i64_sat(double v) {
  if (std::isnan(v)) return 0;
  // The literal rounds up to 2^63 as a double, the first value that does not fit, hence >= here.
  // Casting a value out of range would be undefined behaviour.
  if (v >= 9223372036854775807.0) return kMax;
  if (v <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(v);
}

// White-space runs become one space; no white space at either end.
std::u32string normalise(std::string_view text) {
  const std::u32string decoded = tvrl_base::decode_utf8(text);
  std::u32string out;
  out.reserve(decoded.size());
  bool space = false;
  for (char32_t c : decoded) {
    if (tvrl_base::is_white_space(c)) {
      space = true;
      continue;
    }
    // A pending space is written only when a further character follows and something precedes it,
    // so "  a \n b " becomes "a b".
    if (space && !out.empty()) out += U' ';
    space = false;
    out += c;
  }
  return out;
}

// Sets the flag when an exception leaves the scope that holds the session lock.
class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(bool& flag) : flag_(flag), count_(std::uncaught_exceptions()) {}
  PoisonOnThrow(const PoisonOnThrow&) = delete;
  PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;
  ~PoisonOnThrow() {
    // Comparing with the count at construction, not with zero, keeps a guard made during some
    // earlier unwinding from setting the flag when its own scope ends normally.
    if (std::uncaught_exceptions() > count_) flag_ = true;
  }

 private:
  bool& flag_;
  int count_;
};


// Must pass before a view's untyped data pointer is cast, since the cast itself checks nothing.
tvrl_base::Result<void, Error> expect_type(const ort::TensorView& v, std::size_t index, int type,
                                           const char* name) {
  if (v.element_type == type) return {};
  return err(Error::runtime("output " + std::to_string(index) + " has element type " +
                            std::to_string(v.element_type) + ", expected " + name));
}

}  // namespace

tvrl_base::Result<Synthesis, Error> Kokoro::create(std::string_view phonemes, std::string_view voice,
                                                   const CreateOptions& options) const {
  // The method is const, yet concurrent calls share this state through the pointer. What changes
  // in it here is the mutex, the session's run and the poisoned flag; the samples and timings are
  // local to the call.
  Impl& impl = *impl_;
  const ort::Api& api = ort::api();
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (!(options.speed >= 0.5f && options.speed <= 2.0f))
    return err(Error::input("speed should be between 0.5 and 2.0, got " +
                            tvrl_base::format_display(options.speed)));
  auto style = impl.voices.get(voice);
  if (!style) return err(std::move(style).error());
  const std::size_t rows = (*style)->size() / kStyleWidth;

  const std::string text = tvrl_base::encode_utf8(normalise(phonemes));
  const std::vector<std::string> chunks = chunk::split_phonemes(text, kChunkSize);
  if (chunks.empty())
    return err(Error::input("nothing to synthesize in " + tvrl_base::debug_quoted(text)));
  // The size doubles as the index of the first absent output: 0 with no outputs, 1 when durations
  // are expected but only one output exists.
  if (impl.outputs.empty() || (impl.durations && impl.outputs.size() < 2))
    return err(Error::runtime("the model lacks output " + std::to_string(impl.outputs.size())));

  ort::MemoryInfo memory;
  if (auto r = ort::check(api.CreateCpuMemoryInfo(ort::kAllocatorArena, ort::kMemTypeDefault,
                                                  memory.out()));
      !r)
    return err(std::move(r).error());

  // Each chunk's audio is copied out straight to the end of the output and
  // trimmed there. Room is kept for every pause that may follow, so the pause
  // step can work in place.
  std::size_t pause_room = 0;
  {
    const auto zeros = [](double seconds) {
      // A negative or NaN pause takes no room.
      return static_cast<std::size_t>(std::max<std::int64_t>(0, to_i64_sat(seconds * kSampleRate)));
    };
    for (char32_t c : tvrl_base::decode_utf8(text)) {
      if (chunk::is_sentence_mark(c)) pause_room += zeros(options.sentence_pause);
      else if (chunk::is_clause_mark(c)) pause_room += zeros(options.clause_pause);
    }
    if (options.trim)
      pause_room += (chunks.size() - 1) * zeros(std::max(options.sentence_pause, options.clause_pause));
  }
  std::vector<float> samples;
  std::vector<Timing> timings;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // Asked once before each chunk, so a run that has begun is completed first.
    if (options.stopped && options.stopped()) return err(Error::stopped());
    const std::string& piece = chunks[k];
    const double pause = k + 1 < chunks.size()
                             ? chunk::pause_after(piece, options.sentence_pause, options.clause_pause)
                             : 0.0;
    std::u32string kept;
    // The token list starts and ends with a 0, so n kept characters give n + 2 tokens. A character
    // outside the vocabulary is left out of both lists, which keeps kept[i] paired with tokens[i +
    // 1].
    std::vector<std::int64_t> tokens{0};
    for (char32_t c : tvrl_base::decode_utf8(piece)) {
      auto it = impl.vocab.find(c);
      if (it == impl.vocab.end()) continue;
      kept += c;
      tokens.push_back(it->second);
    }
    tokens.push_back(0);
    const std::size_t n = kept.size();
    if (n == 0)
      return err(Error::input("no phonemes of " + tvrl_base::debug_quoted(piece) +
                              " are in the model vocabulary"));

    // Input buffers outlive their values, which borrow them.
    const std::size_t row = std::min(rows, n) - 1;
    std::vector<float> style_row((*style)->begin() + static_cast<std::ptrdiff_t>(row * kStyleWidth),
                                 (*style)->begin() + static_cast<std::ptrdiff_t>((row + 1) * kStyleWidth));
    float speed = options.speed;
    auto token_value = ort::tensor(memory, tokens.data(), tokens.size() * sizeof(std::int64_t),
                                   {1, static_cast<std::int64_t>(tokens.size())}, ort::kElementInt64);
    if (!token_value) return err(std::move(token_value).error());
    auto style_value = ort::tensor(memory, style_row.data(), style_row.size() * sizeof(float),
                                   {1, static_cast<std::int64_t>(kStyleWidth)}, ort::kElementFloat);
    if (!style_value) return err(std::move(style_value).error());
    auto speed_value = ort::tensor(memory, &speed, sizeof speed, {1}, ort::kElementFloat);
    if (!speed_value) return err(std::move(speed_value).error());
    const char* input_names[] = {impl.token_input.c_str(), "style", "speed"};
    const ort::OrtValue* inputs[] = {token_value->get(), style_value->get(), speed_value->get()};
    const char* output_names[] = {impl.outputs[0].c_str(),
                                  impl.durations ? impl.outputs[1].c_str() : nullptr};
    const std::size_t output_count = impl.durations ? 2 : 1;

    const std::size_t offset = samples.size();
    std::vector<std::int64_t> durations;
    {
      // The lock covers one chunk, so parallel calls can interleave between chunks. The guard
      // below is declared after the lock and so destroyed before it, which means the flag is set
      // while the mutex is still held. Plain error returns do not poison the session.
      std::lock_guard<std::mutex> lock(impl.mu);
      if (impl.poisoned) return err(Error::runtime("session poisoned"));
      PoisonOnThrow poison(impl.poisoned);
      ort::OrtValue* raw[2] = {nullptr, nullptr};
      auto status = ort::check(api.Run(impl.session.get(), nullptr, input_names, inputs, 3,
                                       output_names, output_count, raw));
      // Both results get an owner before the status is looked at, so every return below releases
      // them.
      ort::Value out0(raw[0]);
      ort::Value out1(raw[1]);
      if (!status) return err(std::move(status).error());
      auto audio = ort::view(out0);
      if (!audio) return err(std::move(audio).error());
      if (auto r = expect_type(*audio, 0, ort::kElementFloat, "float"); !r) return err(std::move(r).error());
      const auto* a = static_cast<const float*>(audio->data);
      // The first chunk's final length serves as the estimate for all of them, plus half a chunk
      // of slack. With 100000 samples and 4 chunks this reserves 450000 plus the pause room; a low
      // estimate only costs a reallocation.
      if (k == 1) samples.reserve(offset * chunks.size() + offset / 2 + pause_room);
      // The audio belongs to out0, which is released at the end of this scope, so it is copied
      // while the lock is held.
      samples.insert(samples.end(), a, a + audio->count);
      if (impl.durations) {
        auto view1 = ort::view(out1);
        if (!view1) return err(std::move(view1).error());
        if (auto r = expect_type(*view1, 1, ort::kElementInt64, "int64"); !r)
          return err(std::move(r).error());
        const auto* d = static_cast<const std::int64_t*>(view1->data);
        durations.assign(d, d + view1->count);
      }
    }

    // End marks of the tokens, in chunk samples.
    const std::size_t chunk_samples = samples.size() - offset;
    const std::size_t count = durations.size();
    std::vector<std::int64_t> marks(count);
    if (impl.durations) {
      std::int64_t total = 0;
      for (std::int64_t d : durations) total = add_sat(total, d);
      if (total != 0) {
        // Scaling the running sum, not each duration, keeps rounding errors from adding up.
        // Durations 2, 3, 5 over 6000 samples give a scale of 600 and marks 1200, 3000, 6000. A
        // zero total leaves the marks at 0 and avoids the division.
        const double scale = static_cast<double>(chunk_samples) / static_cast<double>(total);
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
          sum = add_sat(sum, durations[i]);
          marks[i] = to_i64_sat(std::nearbyint(static_cast<double>(sum) * scale));
        }
      }
    }

    if (options.trim) {
      const auto [a, b] = silence::trim_range(std::span<const float>(samples).subspan(offset));
      // The tail is cut before the head because b counts from the untrimmed start of the chunk.
      samples.resize(offset + b);
      samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                    samples.begin() + static_cast<std::ptrdiff_t>(offset + a));
      const auto start = static_cast<std::int64_t>(a);
      const auto length = static_cast<std::int64_t>(b - a);
      // Marks follow the removed head and stay within what is left. With a = 1024 and b = 5120,
      // marks 500, 3000 and 6000 become 0, 1976 and 4096.
      for (std::int64_t& m : marks) m = std::clamp(add_sat(m, -start), std::int64_t{0}, length);
      if (pause > 0)
        samples.resize(samples.size() + static_cast<std::size_t>(to_i64_sat(pause * kSampleRate)), 0.0f);
    }

    if (impl.durations && count >= 2) {
      const auto off = static_cast<std::int64_t>(offset);
      // marks[0] is the end of the leading 0 token and so the start of the first phoneme; phoneme
      // i runs from marks[i] to marks[i + 1]. The second condition stops early if the model
      // returned fewer durations than tokens.
      for (std::size_t i = 0; i < n && i + 1 < count; ++i) {
        const double start = static_cast<double>(add_sat(marks[i], off)) / kSampleRate;
        const double end = static_cast<double>(add_sat(marks[i + 1], off)) / kSampleRate;
        timings.push_back({start, end, kept[i]});
      }
    }
  }

  // Moving the buffer hands over its reserved capacity, which lets the pauses be inserted in
  // place. Silence already added between chunks is quiet audio there and counts toward the wanted
  // pause.
  auto paused = silence::insert_pauses(std::move(samples), std::move(timings), kSampleRate,
                                       options.sentence_pause, options.clause_pause);
  return Synthesis{std::move(paused.samples), std::move(paused.timings)};
}

}  // namespace tvrl_tts::kokoro
