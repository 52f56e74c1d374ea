// The probe's tools, report and checks with fake helper scripts written by the tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_probe/probe.hpp"
#include "tvrl_probe/runner.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tvrl_probe::Check;
using tvrl_probe::ProbeConfig;

// Creates missing parent folders and replaces an existing file. The unnamed stream closes at the
// end of the statement; a script still open for writing could not be executed on Linux.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An executable shell script.
fs::path script(const fs::path& p, const std::string& body) {
  write(p, "#!/bin/sh\n" + body);
  // Without the execute bit the file could not be started as a program.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Passing the code to a shell lets the tests use redirections, background jobs and $$ without a
// script file.
tvrl_base::Command sh(const std::string& code) {
  tvrl_base::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", code};
  return c;
}

// A PDF-like file of `size` bytes naming the fonts as /BaseFont entries.
std::string fake_pdf(const std::vector<std::string>& fonts, std::size_t size) {
  std::string s = "%PDF-1.4\n";
  for (const std::string& f : fonts) s += "<< /Type /Font /BaseFont /" + f + " /Subtype /Type0 >>\n";
  // Pads with spaces, or cuts, to exactly `size` bytes. The entries for one font are far shorter
  // than 1000 bytes, so the cases around that size keep their font name whole.
  s.resize(size, ' ');
  return s;
}

// Goes through the ways a run ends within its limit: success, a non-zero exit, death by a signal,
// and a program that cannot be started.
TEST(Runner, OutputsStatusesAndTimeouts) {
  auto ok = tvrl_probe::run_with_timeout(sh("printf 'out1\\n'; printf 'err1\\n' >&2; printf ' out2 '"), 5);
  ASSERT_TRUE(ok) << ok.error();
  // Both streams write to the same log, so err1 stands between the two outputs, and the spaces
  // around out2 are kept because a successful run returns the log unchanged.
  EXPECT_EQ(*ok, "out1\nerr1\n out2 ");

  // Dropping the empty line and the one with only spaces leaves a, b, c and d. The last three
  // survive, and b loses its carriage return.
  auto failed = tvrl_probe::run_with_timeout(
      sh("printf 'a\\n\\n  \\nb\\r\\nc\\nd\\n' >&2; exit 2"), 5);
  ASSERT_FALSE(failed);
  // The first "exit" is added by run_with_timeout, the second belongs to the description of the
  // status.
  EXPECT_EQ(failed.error(), "exit exit status: 2: b | c | d");

  auto signaled = tvrl_probe::run_with_timeout(sh("kill -9 $$"), 5);
  ASSERT_FALSE(signaled);
  // The shell printed nothing, so the tail is empty and the message ends with the separator.
  EXPECT_EQ(signaled.error(), "exit signal: 9 (SIGKILL): ");

  tvrl_base::Command absent;
  absent.program = "/no/such/program";
  auto missing = tvrl_probe::run_with_timeout(absent, 5);
  ASSERT_FALSE(missing);
  // The spawn error carries an errno, so the text is the one strerror gives for it.
  EXPECT_EQ(missing.error(), "spawn: No such file or directory");
}

TEST(Runner, TimeoutKillsTheGroup) {
  auto tmp = std::move(tvrl_base::TempDir::create("probe-run-").value());
  const fs::path pidfile = tmp.path() / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  // $! is the pid of the background sleep, which shares the shell's process group. Killing only
  // the shell would leave that sleep running.
  auto r = tvrl_probe::run_with_timeout(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; sleep 10"), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timeout after 1s");
  EXPECT_LT(took, 5s);  // the 1 s timer, not the child's 10 s
  const int pid = std::stoi(tvrl_base::read_file(pidfile).value());
  // The grandchild went with its group (it may linger briefly as a zombie of init).
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; ++i) {
    auto read = tvrl_base::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat = read ? *read : std::string();
    // An empty text means the /proc entry has vanished. In stat the state letter follows the
    // command name in parentheses, so ") Z" marks a zombie.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Runner, TailFileUrlAndFind) {
  struct TailCase {
    const char* text;
    const char* want;
  };
  // Covers empty text, text with only blank lines, fewer than three lines, and four CRLF lines of
  // which the first is dropped.
  const TailCase tails[] = {{"", ""}, {" \n\t\n", ""}, {"a\nb", "a | b"}, {"a\r\nb\r\nc\r\nd\r\n", "b | c | d"}};
  for (const TailCase& c : tails) EXPECT_EQ(tvrl_probe::tail(c.text), c.want) << c.text;
  EXPECT_EQ(tvrl_probe::file_url("/tmp/a b.html"), "file:///tmp/a b.html");
  EXPECT_EQ(tvrl_probe::file_url("C:\\w\\x.html"), "file:///C:/w/x.html");

  auto tmp = std::move(tvrl_base::TempDir::create("probe-find-").value());
  ProbeConfig config;
  config.sidecars = tmp.path() / "sidecars";
  write(config.sidecars / "chrome" / "chrome", "x");
  write(config.sidecars / "chrome" / "chrome-headless-shell", "x");
  fs::create_directories(config.sidecars / "ffmpeg" / "ffmpeg");  // a folder: skipped
  write(config.sidecars / "ffmpeg" / "bin" / "ffmpeg", "x");
  const std::vector<std::string> chrome = {"chrome-headless-shell", "chrome"};
  // Both files exist, so the order of the candidates decides and not the order in the folder.
  EXPECT_EQ(tvrl_probe::find(config, "chrome", chrome), config.sidecars / "chrome" / "chrome-headless-shell");
  EXPECT_EQ(tvrl_probe::find(config, "ffmpeg", {"ffmpeg", "bin/ffmpeg"}), config.sidecars / "ffmpeg" / "bin" / "ffmpeg");
  config.overrides["chrome"] = tmp.path();  // a folder
  // The sidecars folder still holds two usable files, but an override that names a folder ends the
  // search without a result.
  EXPECT_EQ(tvrl_probe::find(config, "chrome", chrome), std::nullopt);
  config.overrides["chrome"] = config.sidecars / "chrome" / "chrome";
  // The override wins over chrome-headless-shell, which the candidate list would have picked.
  EXPECT_EQ(tvrl_probe::find(config, "chrome", chrome), config.sidecars / "chrome" / "chrome");
}

// temp_directory_path looks at TMPDIR on each call, so pointing it at an empty folder makes every
// file found there a product of these runs.
TEST(Runner, LogFileRemovedAfterTheRunKeptAfterATimeout) {
  auto tmp = std::move(tvrl_base::TempDir::create("probe-log-").value());
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  ASSERT_TRUE(tvrl_probe::run_with_timeout(sh("echo hi"), 5));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // With a limit of 0 seconds the first poll that finds the child still running already exceeds
  // it, so the test does not wait for the 5 s sleep.
  ASSERT_FALSE(tvrl_probe::run_with_timeout(sh("sleep 5"), 0));
  std::size_t logs = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    const std::string n = e.path().filename().string();
    // The rest of the name is a clock value, so only the part up to the pid can be compared.
    EXPECT_EQ(n.rfind("tvrl-probe-" + std::to_string(::getpid()) + "-", 0), 0u) << n;
    // The log is created with mode 0600, because a program's output may not be meant for other
    // users of the temporary folder.
    EXPECT_EQ((e.status().permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    ++logs;
  }
  EXPECT_EQ(logs, 1u);
  ::unsetenv("TMPDIR");
}

// Pins the text byte for byte, so a renamed key, a changed key order or different indentation
// fails here. The report is filled by hand: ok stays false because run works it out, not
// report_text, and the unset local_app_data becomes null.
TEST(Report, ExactLayout) {
  tvrl_probe::Report report;
  report.exe = "/opt/tavrel/bin/tavrel";
  report.sidecars = "/s";
  report.work = "/w";
  report.temp = "/tmp";
  report.checks.push_back(Check{"libreoffice", true, 12, "/s/libreoffice/program/soffice", "pdf 5 bytes"});
  // No binary was found, which the layout has to show as null and not as an empty string.
  report.checks.push_back(Check{"chrome", false, 0, std::nullopt, "chrome not found under sidecars/chrome"});
  EXPECT_EQ(tvrl_probe::report_text(report),
            "{\n"
            "  \"ok\": false,\n"
            "  \"os\": \"linux\",\n"
            "  \"exe\": \"/opt/tavrel/bin/tavrel\",\n"
            "  \"sidecars\": \"/s\",\n"
            "  \"work\": \"/w\",\n"
            "  \"temp\": \"/tmp\",\n"
            "  \"local_app_data\": null,\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"name\": \"libreoffice\",\n"
            "      \"ok\": true,\n"
            "      \"ms\": 12,\n"
            "      \"binary\": \"/s/libreoffice/program/soffice\",\n"
            "      \"detail\": \"pdf 5 bytes\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"chrome\",\n"
            "      \"ok\": false,\n"
            "      \"ms\": 0,\n"
            "      \"binary\": null,\n"
            "      \"detail\": \"chrome not found under sidecars/chrome\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Gives each test its own folder tree, in which the tests place fake programs where the checks
// look for them.
class ChecksTest : public ::testing::Test {
 protected:
  ChecksTest() {
    config_.sidecars = tmp_.path() / "sidecars";
    config_.work = tmp_.path() / "work";
    // Most tests here call the checks directly and not through run, which would create the work
    // folder.
    fs::create_directories(config_.work);
  }
  fs::path at(const std::string& rel) const { return tmp_.path() / rel; }
  tvrl_base::TempDir tmp_ = std::move(tvrl_base::TempDir::create("probe-checks-").value());
  ProbeConfig config_;
};

TEST_F(ChecksTest, NothingInstalled) {
  // Stands in for the speech engine and fails each time. The first run does not show this error,
  // because the missing model store is reported before it.
  config_.speak = [](const fs::path&, const fs::path&, const std::string&) -> tvrl_base::Result<tvrl_probe::Speech, std::string> {
    return tvrl_base::err(std::string("open VOICEVOX CORE (x); the voicevox-ja pack must be downloaded first"));
  };
  const tvrl_probe::Report report = tvrl_probe::run(config_);
  ASSERT_EQ(report.checks.size(), 6u);
  // The rows follow the order in which run adds the checks; the loop below compares them by index.
  const std::pair<const char*, const char*> want[] = {
      {"libreoffice", "soffice not found under sidecars/libreoffice"},
      {"libreoffice-cjk", "libreoffice check failed"},
      {"chrome", "chrome not found under sidecars/chrome"},
      {"llama-server", "llama-server not found under sidecars/llama"},
      {"voicevox", "no model store given (--models)"},
      {"ffmpeg", "ffmpeg not found under sidecars/ffmpeg"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(report.checks[i].name, want[i].first);
    EXPECT_FALSE(report.checks[i].ok);
    EXPECT_EQ(report.checks[i].detail, want[i].second);
  }
  EXPECT_EQ(report.checks[0].binary, std::nullopt);
  // Unlike the LibreOffice check, this one names its default folder although nothing is there.
  EXPECT_EQ(report.checks[4].binary, config_.sidecars.string() + "/voicevox");
  // run does not time the CJK check, so its ms keeps the initial value.
  EXPECT_EQ(report.checks[1].ms, 0u);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.os, "linux");
  // With a models folder the engine's failure is the detail.
  config_.models = at("models");
  EXPECT_EQ(tvrl_probe::check_voicevox(config_).detail,
            "open VOICEVOX CORE (x); the voicevox-ja pack must be downloaded first");
}

TEST_F(ChecksTest, OfficeConversionWithFakeConverter) {
  // The fake converter copies $PDF_SOURCE to <outdir>/probe.pdf and records FONTCONFIG_FILE.
  const fs::path source = at("source.pdf");
  // The loop takes the word after --outdir as the target folder. The copy depends on the source
  // file being there, while the final echo makes the script exit with 0 either way, so a missing
  // PDF has to be noticed from the file and not from the status.
  script(config_.sidecars / "libreoffice" / "program" / "soffice",
         "while [ $# -gt 0 ]; do [ \"$1\" = --outdir ] && out=\"$2\"; shift; done\n"
         "echo \"$FONTCONFIG_FILE\" > '" + at("fontconfig").string() + "'\n"
         "[ -f '" + source.string() + "' ] && cp '" + source.string() + "' \"$out/probe.pdf\"\n"
         "echo converted\n");
  struct Case {
    const char* name;
    std::vector<std::string> fonts;
    std::size_t size;
    bool ok;
    bool cjk;
    std::string detail_end;
  };
  // The first row shows that the text up to the plus sign is dropped from a font name and that
  // Calibri, present twice, is listed once. The last two rows mark the size limit: 1001 bytes
  // pass, 1000 do not.
  const std::vector<Case> cases = {
      {"CJK and Calibri", {"ABCDEF+NotoSansCJKsc-Regular", "GHIJKL+Calibri", "XYZ+Calibri"}, 4000, true, true,
       "; embedded fonts: [\"NotoSansCJKsc-Regular\", \"Calibri\"]"},
      {"DejaVu only", {"DejaVuSans"}, 4000, true, false, "; embedded fonts: [\"DejaVuSans\"]"},
      {"1001 bytes", {"DejaVuSans"}, 1001, true, false, "; embedded fonts: [\"DejaVuSans\"]"},
      {"1000 bytes", {"DejaVuSans"}, 1000, false, false, "no pdf produced; soffice output: converted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the PDF that the fake converter will hand out in this round.
    write(source, fake_pdf(c.fonts, c.size));
    const Check office = tvrl_probe::check_libreoffice(config_);
    EXPECT_EQ(office.ok, c.ok) << office.detail;
    EXPECT_EQ(office.binary, (config_.sidecars / "libreoffice" / "program" / "soffice").string());
    const std::string& d = office.detail;
    // Compares only the end of the detail. Without the min, a detail shorter than the expected end
    // would make the unsigned subtraction wrap, and substr would throw.
    EXPECT_EQ(d.substr(d.size() - std::min(d.size(), c.detail_end.size())), c.detail_end) << d;
    if (c.ok) {
      EXPECT_EQ(d.rfind("pdf " + std::to_string(c.size) + " bytes at ", 0), 0u) << d;
    }
    const Check cjk = tvrl_probe::check_libreoffice_cjk(office);
    EXPECT_EQ(cjk.ok, c.cjk) << cjk.detail;
    if (c.ok && !c.cjk) {
      EXPECT_EQ(cjk.detail.rfind("NO CJK font embedded ([\"DejaVuSans\"]) \xe2\x80\x94 CJK", 0), 0u);
    }
    if (!c.ok) {
      // The CJK check gives no font verdict when there was no PDF to look into.
      EXPECT_EQ(cjk.detail, "libreoffice check failed");
    }
  }
  // No fonts folder: no FONTCONFIG_FILE. A fonts folder: fonts.conf is written and named.
  EXPECT_EQ(tvrl_base::read_file(at("fontconfig")).value(), "\n");
  // The name holds characters that XML reserves, so the test sees whether they are escaped: & has
  // to become &amp; and < has to become &lt; in the written file.
  fs::create_directories(at("my & <fonts>"));
  config_.overrides["fonts"] = at("my & <fonts>");
  (void)tvrl_probe::check_libreoffice(config_);
  const fs::path conf = config_.work / "libreoffice" / "fonts.conf";
  // The newline comes from echo; before the fonts folder was set, the recorded file held nothing
  // else.
  EXPECT_EQ(tvrl_base::read_file(at("fontconfig")).value(), conf.string() + "\n");
  EXPECT_EQ(tvrl_base::read_file(conf).value(),
            "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
            "  <dir>" + at("my &amp; &lt;fonts&gt;").string() + "</dir>\n"
            "  <cachedir>" + (config_.work / "libreoffice" / "fc-cache").string() + "</cachedir>\n"
            "</fontconfig>\n");
  // A converter that writes nothing does not pass on the PDF of an earlier run.
  fs::remove(source);
  const Check stale = tvrl_probe::check_libreoffice(config_);
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.detail, "no pdf produced; soffice output: converted");
  // The deck that was converted stays in the work folder and must be the one probe_deck returns.
  EXPECT_EQ(tvrl_base::read_file(config_.work / "libreoffice" / "probe.pptx").value(), tvrl_probe::probe_deck());
}

TEST_F(ChecksTest, ScreenshotWithFakeBrowser) {
  const fs::path source = at("shot.png");
  // The script cuts the option name off --screenshot= to get the target path, records all its
  // arguments on one line, and writes to stderr so that the failure text can be recognised.
  script(config_.sidecars / "chrome" / "chrome",
         "for a in \"$@\"; do case \"$a\" in --screenshot=*) out=\"${a#--screenshot=}\";; esac; done\n"
         "echo \"$@\" > '" + at("args").string() + "'\n"
         "[ -f '" + source.string() + "' ] && cp '" + source.string() + "' \"$out\"\n"
         "echo 'browser said' >&2\n");
  // The two sizes lie on either side of the limit: a screenshot has to be larger than 1000 bytes.
  for (std::size_t size : {1001u, 1000u}) {
    SCOPED_TRACE(size);
    write(source, std::string(size, 'p'));
    const Check c = tvrl_probe::check_chrome(config_);
    EXPECT_EQ(c.ok, size > 1000) << c.detail;
    if (size > 1000) {
      EXPECT_EQ(c.detail, "screenshot 1001 bytes at " + (config_.work / "chrome" / "shot.png").string());
    } else {
      // The browser exited with 0 here, so the check fails on the file size alone and quotes what
      // the browser printed.
      EXPECT_EQ(c.detail, "no screenshot; output: browser said");
    }
  }
  const std::string args = tvrl_base::read_file(at("args")).value();
  // Matched anywhere in the line, because --no-sandbox may come first. The options must appear in
  // exactly this order.
  EXPECT_NE(args.find("--headless=new --hide-scrollbars --window-size=1920,1080 --no-first-run --disable-gpu "
                      "--disable-crash-reporter --disable-breakpad --user-data-dir="),
            std::string::npos);
  // echo joins the arguments with spaces, so the leading space shows that the address starts an
  // argument of its own.
  EXPECT_NE(args.find(" file://" + (config_.work / "chrome" / "probe.html").string()), std::string::npos);
  // Holds in both directions: the option must lead the line when running as root or when the
  // variable is set, and must not lead it otherwise.
  EXPECT_EQ(args.rfind("--no-sandbox", 0) == 0, ::geteuid() == 0 || std::getenv("APP_SANDBOX_CONTAINER_ID"));
  EXPECT_EQ(tvrl_base::read_file(config_.work / "chrome" / "probe.html").value(),
            "<!doctype html><meta charset=utf-8><body style=\"margin:0;background:#0FA3A3;font:64px sans-serif;"
            "color:#fff\">Tavrel \xe6\x8e\xa2\xe9\x92\x88 \xe3\x83\x97\xe3\x83\xad\xe3\x83\xbc\xe3\x83\x96</body>");
}

TEST_F(ChecksTest, EncoderWithFakeFfmpeg) {
  // Fails after two lines on stderr, so the detail below has to show both of them joined.
  script(config_.sidecars / "ffmpeg" / "bin" / "ffmpeg",
         "echo 'Unknown encoder' >&2\necho \"[vost#0:0] Error selecting an encoder\" >&2\nexit 1\n");
  const Check bad = tvrl_probe::check_ffmpeg(config_);
  EXPECT_FALSE(bad.ok);
  // Each entry of the list is the encoder's name followed by the error text of run_with_timeout,
  // including its joined tail.
  EXPECT_EQ(bad.detail,
            "no H.264 encoder worked: [\"libx264: exit exit status: 1: Unknown encoder | [vost#0:0] Error selecting an "
            "encoder\"]");
  // The loop leaves the last argument in out, which is where the output path is expected. The 1001
  // zero bytes are no video, so a pass means that the check goes by status and size and does not
  // decode the file.
  script(config_.sidecars / "ffmpeg" / "bin" / "ffmpeg",
         "for a in \"$@\"; do out=\"$a\"; done\nhead -c 1001 /dev/zero > \"$out\"\n");
  const Check good = tvrl_probe::check_ffmpeg(config_);
  EXPECT_TRUE(good.ok) << good.detail;
  EXPECT_EQ(good.detail, "libx264: 1001 bytes at " + (config_.work / "probe_libx264.mp4").string() + "; tried []");
}

// Feeds made-up samples to judge_speech, so the rules for length and loudness are tested without
// an engine.
TEST(Speech, Judgement) {
  struct Case {
    std::size_t samples;
    float level;
    bool ok;
    const char* detail;
  };
  // Length and level must both suffice: 9600 samples fail at level 0.3, and 48000 fail at 0.01.
  // The seconds correspond to 24000 samples each, so 36000 give 1.50 and 12001 give 0.50 after
  // rounding.
  const Case cases[] = {
      {36000, 0.3f, true, "CORE 0.16.2: 1.50 s of speech"},
      {9600, 0.3f, false, "unexpected synthesis output (9600 samples)"},
      {48000, 0.0f, false, "unexpected synthesis output (48000 samples)"},
      {48000, 0.01f, false, "unexpected synthesis output (48000 samples)"},
      {12001, 0.02f, true, "CORE 0.16.2: 0.50 s of speech"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // All samples have the same value, so their peak and their average coincide at the level of
    // the case.
    const auto [ok, detail] = tvrl_probe::judge_speech({"0.16.2", std::vector<float>(c.samples, c.level)});
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(detail, c.detail);
  }
}

}  // namespace
