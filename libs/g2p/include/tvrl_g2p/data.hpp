// The embedded data files: gzip members linked into the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvrl_g2p::data {

enum class Member {
  MisakiUsGold,     // misaki_us_gold.json
  MisakiUsSilver,   // misaki_us_silver.json
  SpacyTokenizer,   // spacy_tokenizer.json
  SpacyTagger,      // spacy_tagger.bin
  EnOovGraphones,   // en_oov_graphones.bin
  JiebaDict,        // jieba_dict.txt
  JiebaHmm,         // jieba_hmm.json
  Pinyin,           // pinyin.txt
};

inline constexpr Member kAllMembers[] = {
    Member::MisakiUsGold, Member::MisakiUsSilver, Member::SpacyTokenizer, Member::SpacyTagger,
    Member::EnOovGraphones, Member::JiebaDict, Member::JiebaHmm, Member::Pinyin};

// The member's file name, e.g. "pinyin.txt".
std::string_view member_name(Member m);
// The stored gzip bytes of a member (its full length).
std::string_view stored(Member m);

// Decompresses one gzip member (header, deflate stream, CRC-32 and length
// checked) read with a 32 KiB input buffer; none on any failure.
std::optional<std::string> inflate(std::string_view stored_bytes);

// Decompresses a member and validates the result as UTF-8. Any failure stops
// the process with "embedded data is valid gzip/UTF-8".
std::string gunzip(std::string_view stored_bytes);

// The decompressed tagger weights (raw bytes). A failure stops the process
// with "embedded data is valid gzip".
std::string spacy_tagger();

// Stops the process after writing the message to stderr: malformed embedded
// data is a defect of the program, not an error a caller can handle.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tvrl_g2p::data
