// The canonical 44-byte header of a PCM WAV file, checked against the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tvrl_base::wav {

// The canonical header's length: what `header_fits` reads.
inline constexpr std::size_t kHeaderBytes = 44;

// Whether `head` (the file's first bytes, at least 44) and the file's size
// describe a whole file: "RIFF" with the size less 8, "WAVE", a 16-byte PCM
// "fmt " chunk whose byte rate and block align follow from its channels, rate
// and whole-byte sample size, and a "data" chunk of the remaining bytes in
// whole frames. A short, truncated or padded file does not fit.
bool header_fits(std::string_view head, std::uint64_t file_size);

// header_fits over the whole file's bytes.
inline bool intact(std::string_view bytes) { return header_fits(bytes, bytes.size()); }

}  // namespace tvrl_base::wav
