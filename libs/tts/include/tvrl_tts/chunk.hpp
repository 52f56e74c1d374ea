// Cutting phoneme text into model-sized chunks, and the pause after a chunk.
// Lengths count code points; white space is Unicode White_Space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tvrl_tts::chunk {

// Half-open range of atom indices that becomes one chunk.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Cut levels: white space after a sentence mark, after a clause mark, any.
inline constexpr int kSentenceCut = 0;
inline constexpr int kClauseCut = 1;
inline constexpr int kSpaceCut = 2;

// The chunks of a UTF-8 text, each at most `size` characters, cut preferably
// after sentence marks, then clause marks, then at white space, then inside
// words, packed into as few chunks as greedy packing allows with the
// narrowest width that keeps that count. Empty for an empty or blank text.
// A zero size with a non-blank text is a contract violation (aborts).
std::vector<std::string> split_phonemes(std::string_view text, std::size_t size);

// Appends the atoms of an already trimmed text to `out` (views into `text`):
// pieces of at most `size` characters, cut from `level` on. A zero size with
// a non-empty text writes "chunk size must be non-zero" and aborts.
void atoms(std::u32string_view text, std::size_t size, int level,
           std::vector<std::u32string_view>& out);

// Greedy packing of atom lengths into ranges of at most `width` characters,
// counting one separator between atoms. An atom wider than `width` stays alone.
std::vector<Range> pack(const std::vector<std::size_t>& lengths, std::size_t width);

// The pause after a chunk by its last non-white-space character: one of
// ".!?…" gives sentence_pause, one of ",;:" clause_pause, anything else 0.
double pause_after(std::string_view chunk, double sentence_pause, double clause_pause);

bool is_sentence_mark(char32_t c);
bool is_clause_mark(char32_t c);

}  // namespace tvrl_tts::chunk
