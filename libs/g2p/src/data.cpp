/*
 * Hands out data files embedded in the binary as gzip members and unpacks them in memory. A
 * member's assembler labels give its first byte and its end, stored() turns them into a view of
 * the compressed bytes, and inflate() expands such a view. gunzip() is the route for text and also
 * demands valid UTF-8, while spacy_tagger() takes binary data and skips that check. Damaged data
 * ends the process through fatal(), and since no result is kept here, a repeated call unpacks
 * again.
 */
#include "tvrl_g2p/data.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "tvrl_base/utf8.hpp"

// Symbols of the assembler file that embeds the gzip members.
#define TVRL_G2P_MEMBER(ident)                      \
  extern "C" const char tvrl_g2p_member_##ident[];  \
  extern "C" const char tvrl_g2p_member_##ident##_end[];
TVRL_G2P_MEMBER(misaki_us_gold_json)
TVRL_G2P_MEMBER(misaki_us_silver_json)
TVRL_G2P_MEMBER(spacy_tokenizer_json)
TVRL_G2P_MEMBER(spacy_tagger_bin)
TVRL_G2P_MEMBER(en_oov_graphones_bin)
TVRL_G2P_MEMBER(jieba_dict_txt)
TVRL_G2P_MEMBER(jieba_hmm_json)
TVRL_G2P_MEMBER(pinyin_txt)
#undef TVRL_G2P_MEMBER

namespace tvrl_g2p::data {

namespace {

// Feeding zlib in slices keeps avail_in small, whatever the size of the member.
constexpr std::size_t kInputBuffer = 32 * 1024;

// `end` is one past the last byte. Nothing is copied: the view points into the program image and
// stays valid while the program runs.
std::string_view span(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::string_view member_name(Member m) {
  switch (m) {
    case Member::MisakiUsGold: return "misaki_us_gold.json";
    case Member::MisakiUsSilver: return "misaki_us_silver.json";
    case Member::SpacyTokenizer: return "spacy_tokenizer.json";
    case Member::SpacyTagger: return "spacy_tagger.bin";
    case Member::EnOovGraphones: return "en_oov_graphones.bin";
    case Member::JiebaDict: return "jieba_dict.txt";
    case Member::JiebaHmm: return "jieba_hmm.json";
    case Member::Pinyin: return "pinyin.txt";
  }
  return {};
}

std::string_view stored(Member m) {
  switch (m) {
    case Member::MisakiUsGold:
      return span(tvrl_g2p_member_misaki_us_gold_json, tvrl_g2p_member_misaki_us_gold_json_end);
    case Member::MisakiUsSilver:
      return span(tvrl_g2p_member_misaki_us_silver_json,
                  tvrl_g2p_member_misaki_us_silver_json_end);
    case Member::SpacyTokenizer:
      return span(tvrl_g2p_member_spacy_tokenizer_json, tvrl_g2p_member_spacy_tokenizer_json_end);
    case Member::SpacyTagger:
      return span(tvrl_g2p_member_spacy_tagger_bin, tvrl_g2p_member_spacy_tagger_bin_end);
    case Member::EnOovGraphones:
      return span(tvrl_g2p_member_en_oov_graphones_bin, tvrl_g2p_member_en_oov_graphones_bin_end);
    case Member::JiebaDict:
      return span(tvrl_g2p_member_jieba_dict_txt, tvrl_g2p_member_jieba_dict_txt_end);
    case Member::JiebaHmm:
      return span(tvrl_g2p_member_jieba_hmm_json, tvrl_g2p_member_jieba_hmm_json_end);
    case Member::Pinyin:
      return span(tvrl_g2p_member_pinyin_txt, tvrl_g2p_member_pinyin_txt_end);
  }
  return {};
}

// Gives nullopt for a wrong header, corrupt data, or input that runs out before the end of the
// stream, which includes empty input. Bytes after the first complete stream are ignored.
std::optional<std::string> inflate(std::string_view stored_bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;  // gzip only
  std::string out;
  char buffer[64 * 1024];
  std::size_t pos = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Refills only once zlib has used up the previous slice, as next_in still points at unread
    // bytes until then. 70000 stored bytes go in as 32768, 32768 and 4464.
    if (zs.avail_in == 0) {
      if (pos == stored_bytes.size()) break;  // truncated member
      const std::size_t n = std::min(kInputBuffer, stored_bytes.size() - pos);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored_bytes.data() + pos));
      zs.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = ::inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // avail_out is what zlib left unused, so the difference is what this round produced.
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  // The loop leaves by break, not return, so that the zlib state is released on failure too.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string gunzip(std::string_view stored_bytes) {
  std::optional<std::string> text = inflate(stored_bytes);
  if (!text || !tvrl_base::is_valid_utf8(*text)) fatal("embedded data is valid gzip/UTF-8");
  return std::move(*text);
}

std::string spacy_tagger() {
  std::optional<std::string> bytes = inflate(stored(Member::SpacyTagger));
  if (!bytes) fatal("embedded data is valid gzip");
  return std::move(*bytes);
}

void fatal(std::string_view message) {
  // The precision argument is needed because a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tvrl_g2p::data
