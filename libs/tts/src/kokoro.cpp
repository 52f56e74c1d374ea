/*
 * Loads a speech model into ONNX Runtime and gathers what the engine needs in one Impl. open
 * chooses a language's files, reads the optional vocabulary file and hands over to load, which
 * builds the session, settles the vocabulary, checks inputs and outputs, and opens the voices, in
 * that order. build_session first tries the image that timed_model makes by appending bytes to a
 * copy of the model, then the plain file. The first step that returns an error ends the load, so a
 * Kokoro is built only when all have succeeded.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "kokoro_impl.hpp"
#include "tvrl_base/debug.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_tts::kokoro {
namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

constexpr std::string_view kGatherTensor = "/encoder/Gather_output_0";
// Serves twice: as the name of the added node and as the text timed_model searches for, so a model
// that already carries the edit is not edited again.
constexpr std::string_view kMarker = "tvrl_expose_duration";

// Built-in vocabulary, parsed like any other.
constexpr std::string_view kBuiltinVocab = R"json({
";":1,":":2,",":3,".":4,"!":5,"?":6,"\u2014":9,"\u2026":10,"\"":11,"(":12,")":13,
"\u201C":14,"\u201D":15," ":16,"\u0303":17,"\u02A3":18,"\u02A5":19,"\u02A6":20,
"\u02A8":21,"\u1D5D":22,"\uAB67":23,"A":24,"I":25,"O":31,"Q":33,"S":35,"T":36,
"W":39,"Y":41,"\u1D4A":42,"a":43,"b":44,"c":45,"d":46,"e":47,"f":48,"h":50,"i":51,"j":52,"k":53,"l":54,
"m":55,"n":56,"o":57,"p":58,"q":59,"r":60,"s":61,"t":62,"u":63,"v":64,"w":65,"x":66,
"y":67,"z":68,"\u0251":69,"\u0250":70,"\u0252":71,"\u00E6":72,"\u03B2":75,
"\u0254":76,"\u0255":77,"\u00E7":78,"\u0256":80,"\u00F0":81,"\u02A4":82,"\u0259":83,
"\u025A":85,"\u025B":86,"\u025C":87,"\u025F":90,"\u0261":92,"\u0265":99,
"\u0268":101,"\u026A":102,"\u029D":103,"\u026F":110,"\u0270":111,"\u014B":112,
"\u0273":113,"\u0272":114,"\u0274":115,"\u00F8":116,"\u0278":118,"\u03B8":119,
"\u0153":120,"\u0279":123,"\u027E":125,"\u027B":126,"\u0281":128,"\u027D":129,
"\u0282":130,"\u0283":131,"\u0288":132,"\u02A7":133,"\u028A":135,"\u028B":136,
"\u028C":138,"\u0263":139,"\u0264":140,"\u03C7":142,"\u028E":143,"\u0292":147,
"\u0294":148,"\u02C8":156,"\u02CC":157,"\u02D0":158,"\u02B0":162,"\u02B2":164,
"\u2193":169,"\u2192":171,"\u2197":172,"\u2198":173,"\u1D7B":177})json";

Error system_error(const fs::path& path, int code) {
  return Error::model(path.string() + ": " + std::strerror(code));
}

// Horspool search can skip ahead by up to the needle's length, which pays off because timed_model
// may scan a whole model file twice.
bool contains(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(),
                     std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
         haystack.end();
}

// Builds a second graph field (7) holding one node (1) and one output (12), in ONNX's message
// numbering. A protocol-buffer parser merges a repeated occurrence of an embedded message into the
// first and appends its repeated fields, so putting these bytes after the model extends its graph
// without parsing or rewriting it. Inside the node, fields 1 to 4 are input, output, name and
// operator type.
std::string addition() {
  const std::string node = field(1, kGatherTensor) + field(2, "duration") + field(3, kMarker) +
                           field(4, "Identity");
  const std::string output = field(1, "duration");
  // The node takes 68 bytes and the output 10; with their own tags and lengths that makes 70 + 12
  // = 82, and the outer field brings the addition to 84 bytes.
  return field(7, field(1, node) + field(12, output));
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tvrl_base::debug_quoted(names[i]);
  }
  return out + "]";
}

tvrl_base::Result<ort::SessionOptions, Error> session_options(std::optional<std::uint32_t> threads) {
  const ort::Api& api = ort::api();
  ort::SessionOptions options;
  if (auto r = ort::check(api.CreateSessionOptions(options.out())); !r) return err(std::move(r).error());
  if (auto r = ort::check(api.SessionOptionsSetEpSelectionPolicy(options.get(), ort::kPolicyPreferCpu)); !r)
    return err(std::move(r).error());
  if (auto r = ort::check(api.SetSessionGraphOptimizationLevel(options.get(), ort::kGraphLayout)); !r)
    return err(std::move(r).error());
  if (threads) {
    // Clamped first, because a count above INT_MAX would turn negative in the cast. Without a
    // count the setter is not called at all.
    const int count = static_cast<int>(std::min<std::uint32_t>(*threads, INT_MAX));
    if (auto r = ort::check(api.SetIntraOpNumThreads(options.get(), count)); !r)
      return err(std::move(r).error());
  }
  return options;
}

// The session from the edited image when one applies and ONNX Runtime takes
// it, else from the file.
tvrl_base::Result<ort::Session, Error> build_session(const ort::Runtime& rt, const fs::path& model,
                                                     const ort::SessionOptions& options) {
  auto image = timed_model(model);
  if (!image) return err(std::move(image).error());
  ort::Session session;
  // A refusal of the edited image is dropped on purpose: control falls through to the unedited
  // file, and only that attempt's error is reported. An error from timed_model itself, above, does
  // end the load.
  if (*image) {
    const auto bytes = (*image)->bytes();
    if (ort::check(rt.api->CreateSessionFromArray(rt.env, bytes.data(), bytes.size(), options.get(),
                                                  session.out())))
      return session;
  }
  // Unmaps the edited copy before the file is loaded, so that both are not held in memory at once.
  image->reset();
  if (auto r = ort::check(rt.api->CreateSession(rt.env, model.c_str(), options.get(), session.out())); !r)
    return err(std::move(r).error());
  return session;
}

}  // namespace

std::string_view builtin_vocab_json() { return kBuiltinVocab; }

// The length is a varint: seven bits per byte, lowest first, with the high bit set on each byte
// but the last. A length of 300 becomes 0xAC 0x02, and a length below 128 takes one byte.
std::string field(std::uint8_t number, std::string_view bytes) {
  std::string out;
  out += static_cast<char>(number * 8 + 2);
  std::size_t n = bytes.size();
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  out += bytes;
  return out;
}

// The source is left with a null pointer, so its destructor does not unmap the region a second
// time.
ModelImage::ModelImage(ModelImage&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

ModelImage& ModelImage::operator=(ModelImage&& o) noexcept {
  // Without this test a self-move would unmap the region and then keep pointing at it.
  if (this != &o) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

ModelImage::~ModelImage() {
  if (data_) ::munmap(data_, size_);
}

tvrl_base::Result<std::optional<ModelImage>, Error> timed_model(const fs::path& model) {
  // Non-blocking, so a FIFO fails at the mapping instead of hanging here.
  const int fd = ::open(model.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(system_error(model, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return err(system_error(model, e));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of 0, so an empty file is answered here as having nothing to edit, and
  // build_session passes it to ONNX Runtime as it is.
  if (S_ISREG(st.st_mode) && size == 0) {
    ::close(fd);
    return std::optional<ModelImage>{};  // empty bytes hold neither name
  }
  // Something other than a regular file can report size 0. Asking for one byte makes the mapping
  // fail for what the file is and not for its length.
  void* mapped = ::mmap(nullptr, size == 0 ? 1 : size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int map_errno = errno;
  ::close(fd);
  if (mapped == MAP_FAILED) return err(system_error(model, map_errno));
  // Unmaps the file on each return below. The view `bytes` points into this mapping, so the copy
  // into the new region must happen while the guard lives.
  struct Unmap {
    void* p;
    std::size_t n;
    ~Unmap() { ::munmap(p, n); }
  } file_map{mapped, size == 0 ? 1 : size};
  const std::string_view bytes(static_cast<const char*>(mapped), size);
  if (!contains(bytes, kGatherTensor) || contains(bytes, kMarker)) return std::optional<ModelImage>{};

  const std::string extra = addition();
  const std::size_t total = size + extra.size();
  void* region = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return err(system_error(model, errno));
  auto* out = static_cast<std::uint8_t*>(region);
  std::memcpy(out, mapped, size);
  std::memcpy(out + size, extra.data(), extra.size());
  return std::optional<ModelImage>(ModelImage(out, total));
}

tvrl_base::Result<Vocab, Error> parse_vocab(std::string_view json) {
  tvrl_base::json::ParseOptions options;
  options.last_key_wins = [](std::string_view) { return true; };
  auto doc = tvrl_base::json::parse(json, options);
  if (!doc) return err(Error::model("vocabulary: " + doc.error().message));
  const tvrl_base::json::Json* map = &doc->value;
  if (map->is_object()) {
    // A "vocab" member is taken whatever its type, so one that is not an object is an error and
    // the top object is not tried instead.
    if (auto it = map->find("vocab"); it != map->end()) map = &*it;
  }
  if (!map->is_object()) return err(Error::model("vocabulary is not a map"));
  Vocab vocab;
  for (const auto& [key, value] : map->items()) {
    const std::u32string chars = tvrl_base::decode_utf8(key);
    // Unsigned values above INT64_MAX count as integers to the JSON library but would wrap to
    // negative ids, so 9223372036854775808 is refused while 9223372036854775807 passes.
    const bool integer = value.is_number_integer() &&
                         !(value.is_number_unsigned() &&
                           value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    if (chars.size() != 1 || !integer)
      return err(Error::model("vocabulary entry " + tvrl_base::debug_quoted(key) + ": " +
                              tvrl_base::json::compact(value)));
    vocab[chars[0]] = value.get<std::int64_t>();
  }
  return vocab;
}

Kokoro::Kokoro(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Impl
// type.
Kokoro::Kokoro(Kokoro&&) noexcept = default;
Kokoro& Kokoro::operator=(Kokoro&&) noexcept = default;
Kokoro::~Kokoro() = default;

// These accessors read through impl_, which is null after a move, so a moved-from engine may only
// be assigned to or destroyed.
const std::vector<std::string>& Kokoro::voice_names() const { return impl_->voices.names(); }
const std::string& Kokoro::token_input() const { return impl_->token_input; }
bool Kokoro::has_durations() const { return impl_->durations; }

fs::path voices_file(bool english, const fs::path& models) {
  return models / "kokoro" / (english ? "voices-v1.0.bin" : "voices-v1.1-zh.bin");
}

tvrl_base::Result<Kokoro, Error> Kokoro::open(bool english, const fs::path& models,
                                              std::optional<std::uint32_t> intra_op_threads) {
  const fs::path dir = models / "kokoro";
  if (english)
    return load(dir / "kokoro-v1.0.onnx", voices_file(true, models), std::nullopt, intra_op_threads);
  std::optional<Vocab> vocab;
  const fs::path config = dir / "config-v1.1-zh.json";
  std::error_code ec;
  const fs::file_status st = fs::status(config, ec);
  // When the file is absent or its status cannot be read, vocab stays empty and load picks the
  // vocabulary from the model or the built-in table.
  if (!ec && fs::exists(st)) {
    auto text = tvrl_base::read_file(config);
    if (!text) {
      const auto& e = text.error();
      // A code of 0 means no system error was recorded, and strerror would describe it as success.
      return err(Error::model(config.string() + ": " +
                              (e.code ? std::strerror(e.code) : "not a regular file")));
    }
    if (!tvrl_base::is_valid_utf8(*text)) return err(Error::model(config.string() + ": invalid UTF-8"));
    auto parsed = parse_vocab(*text);
    if (!parsed) return err(std::move(parsed).error());
    vocab = std::move(parsed).value();
  }
  return load(dir / "kokoro-v1.1-zh.onnx", voices_file(false, models), std::move(vocab), intra_op_threads);
}

tvrl_base::Result<Kokoro, Error> Kokoro::load(const fs::path& model, const fs::path& voices_path,
                                              std::optional<Vocab> vocab,
                                              std::optional<std::uint32_t> intra_op_threads) {
  std::error_code ec;
  const fs::file_status st = fs::status(model, ec);
  if (ec || !fs::exists(st)) return err(Error::model(model.string() + " not found"));

  auto rt = ort::runtime();
  if (!rt) return err(std::move(rt).error());
  auto options = session_options(intra_op_threads);
  if (!options) return err(std::move(options).error());
  auto session = build_session(*rt, model, *options);
  if (!session) return err(std::move(session).error());
  options->reset();

  if (!vocab) {
    auto config = ort::metadata_value(session->get(), "kokoro_config");
    if (!config) return err(std::move(config).error());
    // Only absent metadata leads to the built-in table; metadata that is present but malformed
    // fails the load.
    auto parsed = parse_vocab(*config ? std::string_view(**config) : kBuiltinVocab);
    if (!parsed) return err(std::move(parsed).error());
    vocab = std::move(parsed).value();
  }

  auto inputs = ort::input_names(session->get());
  if (!inputs) return err(std::move(inputs).error());
  auto has_input = [&](std::string_view name) {
    return std::find(inputs->begin(), inputs->end(), name) != inputs->end();
  };
  // With neither name present this settles on "tokens", and the loop below then reports that input
  // as missing.
  const std::string token = has_input("input_ids") ? "input_ids" : "tokens";
  for (std::string_view required : {std::string_view(token), std::string_view("style"),
                                    std::string_view("speed")}) {
    if (!has_input(required))
      return err(Error::model(model.string() + " has no input " + tvrl_base::debug_quoted(required) +
                              " (" + quoted_list(*inputs) + ")"));
  }

  auto outputs = ort::output_names(session->get());
  if (!outputs) return err(std::move(outputs).error());
  // Read from the session and not from whether the edit was applied: a model that already has the
  // output counts, and a session built from the plain file after a refused edit is described
  // correctly.
  const bool durations = std::find(outputs->begin(), outputs->end(), "duration") != outputs->end();

  auto voices = voices::Voices::open(voices_path);
  if (!voices) return err(std::move(voices).error());

  auto impl = std::make_unique<Impl>(std::move(voices).value());
  impl->token_input = token;
  impl->vocab = std::move(*vocab);
  impl->durations = durations;
  impl->outputs = std::move(outputs).value();
  impl->session = std::move(session).value();
  return Kokoro(std::move(impl));
}

}  // namespace tvrl_tts::kokoro
