/*
 * Gives each outside helper one tiny real job and turns the result into a Check. Apart from
 * VOICEVOX, which is used as a library through a speak function, the helpers are located with find
 * and run as child processes. Expected failures come back as detail text. Converters are judged by
 * the file they leave, which must exceed 1000 bytes, the language server by its token count and
 * speech by length and loudness. check_libreoffice has to run before check_libreoffice_cjk, which
 * reads the font list out of its detail.
 */
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tvrl_base/debug.hpp"
#include "tvrl_base/fd.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/http.hpp"
#include "tvrl_base/net/socket.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_base/xml.hpp"
#include "tvrl_probe/probe.hpp"
#include "tvrl_probe/runner.hpp"
#include "tvrl_voicevox/voicevox.hpp"

// The two symbols bracket the embedded deck: the first marks its first byte, the second the
// position just past its last.
extern "C" const char tvrl_probe_deck[];
extern "C" const char tvrl_probe_deck_end[];

namespace tvrl_probe {
namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::Result;

namespace {

constexpr std::string_view kProbeHtml =
    "<!doctype html><meta charset=utf-8><body style=\"margin:0;background:#0FA3A3;font:64px "
    "sans-serif;color:#fff\">Tavrel \xe6\x8e\xa2\xe9\x92\x88 \xe3\x83\x97\xe3\x83\xad\xe3\x83\xbc"
    "\xe3\x83\x96</body>";
constexpr std::string_view kSpeechText =
    "\xe3\x83\x91\xe3\x82\xb9\xe3\x82\xad\xe3\x83\xbc\xe3\x81\xae\xe5\xbf\x85\xe8\xa6\x81\xe6\x80"
    "\xa7\xe3\x81\xab\xe3\x81\xa4\xe3\x81\x84\xe3\x81\xa6\xe8\xaa\xac\xe6\x98\x8e\xe3\x81\x97\xe3"
    "\x81\xbe\xe3\x81\x99\xe3\x80\x82";
// Case-sensitive pieces of font names, searched for anywhere in the font list; a name such as
// NotoSansCJKjp-Regular matches through CJK.
constexpr const char* kCjkStems[] = {"CJK",   "SC-", "JP-",  "SansSC", "SerifSC",  "Gothic",   "Mincho",
                                     "YaHei", "Hei", "Song", "Meiryo", "Hiragino", "PingFang", "SourceHan"};

// Also the base for results whose verdict comes later: callers without a certain binary or with a
// computed verdict build the Check here and then set ok.
Check failed(std::string name, std::optional<fs::path> binary, std::string detail) {
  Check c;
  c.name = std::move(name);
  if (binary) c.binary = binary->string();
  c.detail = std::move(detail);
  return c;
}

Check passed(std::string name, const fs::path& binary, std::string detail) {
  Check c = failed(std::move(name), binary, std::move(detail));
  c.ok = true;
  return c;
}

// Copies the text at once, because strerror may reuse its buffer on the next call.
std::string os_text(int code) { return std::strerror(code); }

// Creates or truncates a file of the work folder without following a link at its name.
Result<void, std::string> write_work_file(const fs::path& path, std::string_view bytes) {
  // With O_NOFOLLOW a link as the last path component makes the open fail. O_CLOEXEC keeps the
  // descriptor from being inherited by the helpers started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_text(errno));
  if (auto written = tvrl_base::write_all(fd, bytes); !written) {
    ::close(fd);
    // The error code travels in the result, so the close before this line cannot overwrite it as
    // it could errno.
    return err(os_text(written.error().code));
  }
  // Some file systems report a failed write only on close, so this result counts as well.
  if (::close(fd) != 0) return err(os_text(errno));
  return {};
}

Result<void, std::string> make_dir(const fs::path& dir) {
  std::error_code ec;
  // A folder that already exists is no error, so the probe can be repeated in the same work
  // folder.
  fs::create_directories(dir, ec);
  if (ec) return err(ec.message());
  return {};
}

// A missing or unreadable file counts as empty, so callers need just one size test to cover both
// no output and too little.
std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Strips the six ASCII white-space characters by direct comparison, which keeps the result
// independent of the locale and of bytes above 127.
std::string trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

tvrl_base::Command command(const fs::path& program, std::vector<std::string> args) {
  tvrl_base::Command cmd;
  // Never a PATH lookup: a bare name runs from the current folder.
  cmd.program = program.string().find('/') == std::string::npos ? fs::path(".") / program : program;
  cmd.args = std::move(args);
  return cmd;
}

// For helpers that are a folder and not a program. Unlike find, it does not test that the folder
// exists, so callers must be ready for a missing one.
fs::path folder_setting(const ProbeConfig& config, const std::string& name) {
  if (auto it = config.overrides.find(name); it != config.overrides.end()) return it->second;
  return config.sidecars / name;
}

// The default for ProbeConfig::speak. It opens the engine, takes the first style of the first
// speaker, makes a query from the text and synthesizes it; the first step to fail ends the run
// with its message.
Result<Speech, std::string> speak_with_voicevox(const fs::path& runtime, const fs::path& models,
                                                const std::string& text) {
  const auto paths = tvrl_voicevox::Paths::product(runtime, models);
  auto engine = tvrl_voicevox::Voicevox::open(paths, 1);
  if (!engine) {
    return err("open VOICEVOX CORE (" + engine.error().display() +
               "); the voicevox-ja pack must be downloaded first");
  }
  // This refers to the result of the engine's own accessor, so the engine stays open for as long
  // as the list is read.
  const auto& speakers = engine->speakers();
  // Both lists must hold something before front is called on them below.
  if (speakers.empty() || speakers.front().styles.empty()) {
    return err(std::string("no whitelisted speaker in the voicevox-ja pack"));
  }
  const std::uint32_t style = speakers.front().styles.front().id;
  auto query = engine->audio_query(text, style);
  if (!query) return err(query.error().display());
  auto speech = engine->synthesize(*query, style);
  if (!speech) return err(speech.error().display());
  return Speech{engine->core_version(), std::move(speech->samples)};
}

}  // namespace

// The length comes from the distance between the two symbols, so zero bytes inside the deck do not
// cut it short.
std::string_view probe_deck() {
  return std::string_view(tvrl_probe_deck, static_cast<std::size_t>(tvrl_probe_deck_end - tvrl_probe_deck));
}

// Paths are escaped because a folder name may contain an ampersand or an angle bracket, which
// would break the XML.
std::string fonts_conf(const fs::path& fonts, const fs::path& cache) {
  return "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
         "<fontconfig>\n"
         "  <dir>" +
         tvrl_base::xml_escape(fonts.string()) +
         "</dir>\n"
         "  <cachedir>" +
         tvrl_base::xml_escape(cache.string()) +
         "</cachedir>\n"
         "</fontconfig>\n";
}

// Searches the raw bytes without parsing PDF objects or inflating streams. From /BaseFont
// /ABCDEF+NotoSansCJK it skips the space and slash, reads up to the next delimiter and drops
// everything through the plus sign, leaving NotoSansCJK.
std::vector<std::string> pdf_base_fonts(std::string_view pdf) {
  std::vector<std::string> names;
  constexpr std::string_view kKey = "/BaseFont";
  std::size_t at = 0;
  while ((at = pdf.find(kKey, at)) != std::string_view::npos) {
    std::size_t i = at + kKey.size();
    while (i < pdf.size() && (pdf[i] == ' ' || pdf[i] == '/')) ++i;
    std::size_t end = i;
    while (end < pdf.size() && pdf[end] != '\n' && pdf[end] != '\r' && pdf[end] != ' ' && pdf[end] != '/' &&
           pdf[end] != '>' && pdf[end] != '[') {
      ++end;
    }
    // A PDF name may hold arbitrary bytes, whereas the detail text needs valid UTF-8.
    std::string name = tvrl_base::sanitize_utf8(pdf.substr(i, end - i));
    if (const auto plus = name.find('+'); plus != std::string::npos) name.erase(0, plus + 1);
    bool seen = false;
    for (const std::string& n : names) seen = seen || n == name;
    // Empty names and repeats are dropped; a linear search is enough for the few fonts of the
    // probe deck and keeps the first-seen order.
    if (!name.empty() && !seen) names.push_back(std::move(name));
    // Resumes after the name just read. That point lies beyond the key, so the search moves
    // forward on every round.
    at = end;
  }
  return names;
}

std::string bracket_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += tvrl_base::debug_quoted(items[i]);
  }
  return out + "]";
}

// Half a second at 24000 Hz is 12000 samples, and the limit itself is too short: 12001 pass, 12000
// do not. One sample louder than 0.01 either way is enough to rule out silence. For 36000 such
// samples the detail says 1.50 s.
std::pair<bool, std::string> judge_speech(const Speech& speech) {
  const double seconds = static_cast<double>(speech.samples.size()) / 24000.0;
  bool audible = false;
  for (float s : speech.samples) audible = audible || std::fabs(s) > 0.01f;
  if (seconds > 0.5 && audible) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", seconds);
    return {true, "CORE " + speech.core_version + ": " + buf + " s of speech"};
  }
  return {false, "unexpected synthesis output (" + std::to_string(speech.samples.size()) + " samples)"};
}

// Converts the embedded deck to PDF. Each preparation step that fails returns at once with a
// prefix telling which one it was; after the run the PDF itself decides, since a normal exit does
// not prove that a file was written.
Check check_libreoffice(const ProbeConfig& config) {
  const std::string name = "libreoffice";
  const auto soffice =
      find(config, "libreoffice", {"program/soffice.exe", "program/soffice", "Contents/MacOS/soffice"});
  if (!soffice) return failed(name, std::nullopt, "soffice not found under sidecars/libreoffice");
  const fs::path dir = config.work / "libreoffice";
  if (auto made = make_dir(dir); !made) return failed(name, soffice, "mkdir: " + made.error());
  const fs::path deck = dir / "probe.pptx";
  if (auto w = write_work_file(deck, probe_deck()); !w)
    return failed(name, soffice, "write pptx: " + w.error());
  const fs::path pdf = dir / "probe.pdf";
  std::error_code ec;
  fs::remove(pdf, ec);  // a converter that writes nothing must not pass on an earlier PDF

  // The private profile keeps the run apart from a user's own LibreOffice, which could otherwise
  // hold the profile lock or take over the request.
  tvrl_base::Command cmd =
      command(*soffice, {"-env:UserInstallation=" + file_url(dir / "profile"), "--headless", "--convert-to",
                         "pdf", "--outdir", dir.string(), deck.string()});
  const fs::path fonts = folder_setting(config, "fonts");
  // The fonts folder is optional; without it the converter runs with the font configuration of the
  // system.
  if (fs::is_directory(fonts, ec)) {
    const fs::path conf = dir / "fonts.conf";
    if (auto w = write_work_file(conf, fonts_conf(fonts, dir / "fc-cache")); !w) {
      return failed(name, soffice, "fonts.conf: " + w.error());
    }
    // fontconfig then reads this file in place of the system configuration, so the PDF shows what
    // the bundled fonts can do.
    cmd.env.emplace_back("FONTCONFIG_FILE", conf.string());
  }
  auto output = run_with_timeout(cmd, config.timeouts.libreoffice_secs);
  if (!output) return failed(name, soffice, output.error());

  const std::uint64_t size = size_or_zero(pdf);
  auto bytes = tvrl_base::read_file(pdf);
  // A PDF that cannot be read gives an empty list here; whether the check fails is left to the
  // size test.
  const std::vector<std::string> fonts_found = bytes ? pdf_base_fonts(*bytes) : std::vector<std::string>{};
  if (size <= 1000) return failed(name, soffice, "no pdf produced; soffice output: " + trim(*output));
  // check_libreoffice_cjk looks for the words before the font list and takes everything after
  // them, so the wording must match its marker and the list must stay last.
  return passed(name, *soffice,
                "pdf " + std::to_string(size) + " bytes at " + pdf.string() +
                    "; embedded fonts: " + bracket_list(fonts_found));
}

// Starts no process of its own. It cuts the font list from the other check's detail and passes on
// the first stem found; with the marker absent the list is empty and the check fails.
Check check_libreoffice_cjk(const Check& libreoffice) {
  const std::string name = "libreoffice-cjk";
  std::optional<fs::path> binary;
  if (libreoffice.binary) binary = fs::path(*libreoffice.binary);
  if (!libreoffice.ok) return failed(name, binary, "libreoffice check failed");
  constexpr std::string_view kMarker = "embedded fonts: ";
  const auto at = libreoffice.detail.find(kMarker);
  const std::string list = at == std::string::npos ? "" : libreoffice.detail.substr(at + kMarker.size());
  for (const char* stem : kCjkStems) {
    if (list.find(stem) != std::string::npos) {
      // The binary is optional here while passed requires one, so the Check is built as a failure
      // and then switched to ok.
      Check c = failed(name, binary, "CJK font embedded: " + list);
      c.ok = true;
      return c;
    }
  }
  return failed(name, binary,
                "NO CJK font embedded (" + list +
                    ") \xe2\x80\x94 CJK text was dropped; bundle fonts (macOS: sidecars/fonts; Windows: "
                    "libreoffice/share/fonts/truetype)");
}

// Renders a small page to a screenshot in the work folder. As with the PDF, the size of the image
// decides, not the exit status alone.
Check check_chrome(const ProbeConfig& config) {
  const std::string name = "chrome";
  const auto chrome = find(config, "chrome",
                           {"chrome-headless-shell.exe", "chrome.exe", "chrome-headless-shell",
                            "Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing",
                            "Google Chrome.app/Contents/MacOS/Google Chrome", "chrome"});
  if (!chrome) return failed(name, std::nullopt, "chrome not found under sidecars/chrome");
  const fs::path dir = config.work / "chrome";
  if (auto made = make_dir(dir); !made) return failed(name, chrome, "mkdir: " + made.error());
  const fs::path html = dir / "probe.html";
  if (auto w = write_work_file(html, kProbeHtml); !w) return failed(name, chrome, "write html: " + w.error());
  const fs::path shot = dir / "shot.png";
  std::error_code ec;
  // Removes an earlier screenshot, which would otherwise count as the result of a run that wrote
  // nothing.
  fs::remove(shot, ec);

  std::vector<std::string> args;
  // Chrome refuses to start its sandbox as root, and it cannot nest one inside the macOS App
  // Sandbox, which sets this variable. In other cases the sandbox stays on.
  if (std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr || ::geteuid() == 0)
    args.emplace_back("--no-sandbox");
  for (const char* a : {"--headless=new", "--hide-scrollbars", "--window-size=1920,1080", "--no-first-run",
                        "--disable-gpu", "--disable-crash-reporter", "--disable-breakpad"}) {
    args.emplace_back(a);
  }
  // A profile of its own keeps the run from joining a Chrome that is already open.
  args.push_back("--user-data-dir=" + (dir / "profile").string());
  args.push_back("--screenshot=" + shot.string());
  args.push_back(file_url(html));
  auto output = run_with_timeout(command(*chrome, std::move(args)), config.timeouts.chrome_secs);
  if (!output) return failed(name, chrome, output.error());
  const std::uint64_t size = size_or_zero(shot);
  if (size > 1000)
    return passed(name, *chrome, "screenshot " + std::to_string(size) + " bytes at " + shot.string());
  return failed(name, chrome, "no screenshot; output: " + tail(*output));
}

// Works in two stages: the version query shows that the program starts, and with a model
// configured a short completion over loopback HTTP shows that inference works. Without a model the
// first stage is enough to pass.
Check check_llama_server(const ProbeConfig& config) {
  const std::string name = "llama-server";
  const auto server = find(config, "llama", {"llama-server.exe", "llama-server"});
  if (!server) return failed(name, std::nullopt, "llama-server not found under sidecars/llama");
  auto version_out = run_with_timeout(command(*server, {"--version"}), config.timeouts.llama_version_secs);
  if (!version_out) return failed(name, server, version_out.error());
  std::string version;
  {
    std::size_t start = 0;
    const std::string& text = *version_out;
    // Takes the first line containing the word version. The comparison includes the end of the
    // text so that a last line without a line feed is handled; start then moves past the size and
    // the loop ends. Without such a line version stays empty.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      if (line.find("version") != std::string_view::npos) {
        version = trim(line);
        break;
      }
      start = end + 1;
    }
  }
  if (!config.model) return passed(name, *server, version + "; model not provided, inference skipped");

  // The port is chosen before the start because the command line and both URLs need the same
  // number.
  auto free = tvrl_base::net::free_port();
  if (!free) return failed(name, server, "free port: " + os_text(free.error().code));
  const std::uint16_t port = *free;
  tvrl_base::Command cmd =
      command(*server, {"-m", config.model->first.string(), "--mmproj", config.model->second.string(),
                        "--host", "127.0.0.1", "--port", std::to_string(port), "--ctx-size", "4096",
                        "--parallel", "1", "--jinja", "--cache-ram", "0"});
  // Guard stops a whole process group, so the server needs its own; otherwise the kill could not
  // be limited to it and its children.
  cmd.own_process_group = true;
  auto spawned = tvrl_base::Child::spawn(cmd);
  if (!spawned) return failed(name, server, "spawn: " + os_text(spawned.error().code));
  // From here on, every return stops and reaps the server through this guard.
  Guard guard(std::move(*spawned));

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string health = base + "/health";
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The limit is tested between attempts, so a request under way, with its own ten seconds, can
    // carry the wait past it.
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(config.timeouts.server_ready_secs)) {
      return failed(name, server,
                    health + " not ready after " + std::to_string(config.timeouts.server_ready_secs) + "s");
    }
    auto ended = guard.child().try_wait();
    // A server that quits, for example over a model it cannot load, is reported at once and not
    // after the full wait.
    if (ended && *ended) return failed(name, server, "process exited early: " + (*ended)->describe());
    tvrl_base::http::Request get;
    get.url = health;
    get.timeout = std::chrono::seconds(10);
    auto answer = tvrl_base::http::send(get);
    // The server answers 503 while the model is loading, so error statuses lead to another try
    // just as a refused connection does.
    if (answer && answer->status >= 200 && answer->status < 400) break;
    std::this_thread::sleep_for(config.timeouts.server_poll);
  }

  tvrl_base::http::Request post;
  post.method = "POST";
  post.url = base + "/completion";
  post.content_type = "application/json";
  // Eight tokens at temperature 0 keep the request short and its result steady.
  post.body = R"({"n_predict":8,"prompt":"Reply with OK.","temperature":0})";
  auto answer = tvrl_base::http::send(post);
  if (!answer) return failed(name, server, "completion: " + answer.error().message);
  if (answer->status >= 400)
    return failed(name, server, "completion: HTTP " + std::to_string(answer->status));
  auto doc = tvrl_base::json::parse(answer->body);
  if (!doc) return failed(name, server, "completion json: " + doc.error().message);
  const tvrl_base::json::Json& body = doc->value;
  if (body.is_object()) {
    const auto it = body.find("tokens_predicted");
    // The unsigned test comes before get, so a negative, fractional or textual value is treated as
    // no answer. A count of zero fails too.
    if (it != body.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0) {
      return passed(name, *server,
                    version + "; inference ok (" + std::to_string(it->get<std::uint64_t>()) + " tokens)");
    }
  }
  return failed(name, server, "empty completion: " + tvrl_base::json::compact_sorted(body));
}

// The report shows the runtime folder as the binary, since there is no program to name. Synthesis
// needs the separate model store, so its absence ends the check first.
Check check_voicevox(const ProbeConfig& config) {
  const std::string name = "voicevox";
  const fs::path runtime = folder_setting(config, "voicevox");
  if (!config.models) return failed(name, runtime, "no model store given (--models)");
  // A configured speak function takes precedence, which lets the check run without the real
  // engine.
  const SpeakFn speak = config.speak ? config.speak : SpeakFn(speak_with_voicevox);
  auto speech = speak(runtime, *config.models, std::string(kSpeechText));
  if (!speech) return failed(name, runtime, speech.error());
  auto [ok, detail] = judge_speech(*speech);
  Check c = failed(name, runtime, std::move(detail));
  c.ok = ok;
  return c;
}

// Encodes two seconds of a generated test picture with each encoder in the configured order and
// stops at the first that works. Failed ones are kept with their reasons and listed in either
// outcome; an empty encoder list fails with an empty list of attempts.
Check check_ffmpeg(const ProbeConfig& config) {
  const std::string name = "ffmpeg";
  const auto ffmpeg = find(config, "ffmpeg", {"ffmpeg.exe", "bin/ffmpeg.exe", "ffmpeg", "bin/ffmpeg"});
  if (!ffmpeg) return failed(name, std::nullopt, "ffmpeg not found under sidecars/ffmpeg");
  std::vector<std::string> tried;
  for (const std::string& encoder : config.encoders) {
    // The encoder is part of the file name, so output left by one attempt cannot pass for that of
    // another.
    const fs::path out = config.work / ("probe_" + encoder + ".mp4");
    auto run = run_with_timeout(
        command(*ffmpeg, {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                          "-t", "2", "-pix_fmt", "yuv420p", "-c:v", encoder, out.string()}),
        config.timeouts.ffmpeg_secs);
    const std::uint64_t size = size_or_zero(out);
    // Both conditions are needed: a run can end normally with a tiny file, and a failed run can
    // leave a large partial one.
    if (run && size > 1000) {
      return passed(name, *ffmpeg,
                    encoder + ": " + std::to_string(size) + " bytes at " + out.string() + "; tried " +
                        bracket_list(tried));
    }
    std::string reason = run ? "empty output" : run.error();
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    // Keeps the last line of the reason so that each attempt stays short in the list; with
    // trailing line feeds already removed, a reason of two lines is cut to the second.
    const auto nl = reason.rfind('\n');
    tried.push_back(encoder + ": " + (nl == std::string::npos ? reason : reason.substr(nl + 1)));
  }
  return failed(name, ffmpeg, "no H.264 encoder worked: " + bracket_list(tried));
}

}  // namespace tvrl_probe
