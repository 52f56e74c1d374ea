/*
 * Runs the PDF conversion against a shell script that stands in for the office converter, then
 * checks both the result and what the script recorded. The fixture makes a temporary folder with a
 * deck and a record folder, and passes the record folder's path to the script through the
 * environment. Each test writes a script with its own body, calls convert_to_pdf and reads the
 * numbered records, where the number is the try. The environment is shared by the whole process,
 * so whatever sets a variable here also clears it. A last test checks the file URLs that the
 * converter's profile argument is built from.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <thread>

#include "tvrl_base/xml.hpp"
#include "tvrl_pptx/render.hpp"

#include "render_fixtures.hpp"

namespace tvrl_pptx::render {
namespace {

using tvrl_base::xml_escape;

using namespace std::chrono_literals;

// A file that cannot be read gives the text "<missing>", so a comparison fails with a readable
// value, and starts() can tell that no script has run.
std::string slurp(const fs::path& p) {
  auto text = tvrl_base::read_file(p);
  return text ? *text : std::string("<missing>");
}

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Signal 0 only asks whether the process exists, and a zombie still does, so the state letter in
// /proc decides. The name in parentheses may itself hold spaces or parentheses, hence the search
// for the last one: in "123 (sleep) Z 1" it is at index 10 and the state at 12. If the line cannot
// be read the process counts as alive, and the caller has to ask again.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

// A fake converter: a shell script that records each start (arguments,
// FONTCONFIG_FILE, the fonts.conf and deck it was given) in $FAKE_DIR, then
// runs the test's body with $n the try number and ${11} the output folder.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = tvrl_base::TempDir::create("tvrl-convert-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(dir).value());
    // The records lie outside the output folder, so they outlast the converter's scratch folder
    // and do not disturb the checks on what the output folder holds.
    rec_ = root() / "rec";
    fs::create_directories(rec_);
    ::setenv("FAKE_DIR", rec_.c_str(), 1);
    deck_ = root() / "talk.pptx";
    ASSERT_TRUE(render_fixtures::write_text_file(deck_, "deck bytes"));
  }
  void TearDown() override { ::unsetenv("FAKE_DIR"); }

  const fs::path& root() const { return dir_->path(); }

  // The prologue counts the try, writes each argument on its own line and copies the configuration
  // and the deck, since the scratch folder holding them is gone once the conversion returns. ${12}
  // is the deck, the last of the twelve arguments. A second call overwrites the script but not the
  // count, so numbering goes on unless the test removes the count file.
  fs::path fake(const std::string& body) {
    const fs::path script = root() / "soffice";
    const std::string text =
        "#!/bin/sh\n"
        "n=$(cat \"$FAKE_DIR/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$FAKE_DIR/count\"\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$FAKE_DIR/args-$n\"; done\n"
        "printf '%s' \"${FONTCONFIG_FILE-<unset>}\" > \"$FAKE_DIR/fc-$n\"\n"
        "if [ -n \"$FONTCONFIG_FILE\" ]; then cp \"$FONTCONFIG_FILE\" \"$FAKE_DIR/fonts.conf-$n\"; fi\n"
        "cp \"${12}\" \"$FAKE_DIR/deck-$n\"\n" +
        body + "\n";
    EXPECT_TRUE(render_fixtures::write_text_file(script, text));
    ::chmod(script.c_str(), 0755);
    return script;
  }

  // No count file means that the script was not started even once.
  int starts() const {
    const std::string n = slurp(rec_ / "count");
    return n == "<missing>" ? 0 : std::stoi(n);
  }

  // Empty until SetUp, because creating the folder can fail and its result has to be checked
  // first.
  std::optional<tvrl_base::TempDir> dir_;
  fs::path rec_;
  fs::path deck_;
};

// FONTCONFIG_FILE for the test's process: the system configuration the converter's includes.
struct SystemFontsConfig {
  // The variable has to be set before convert_to_pdf is called, and the object has to live until
  // that call returns.
  explicit SystemFontsConfig(const fs::path& file) {
    EXPECT_TRUE(render_fixtures::write_text_file(file, "<fontconfig/>\n"));
    ::setenv("FONTCONFIG_FILE", file.c_str(), 1);
  }
  ~SystemFontsConfig() { ::unsetenv("FONTCONFIG_FILE"); }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ConvertTest, ArgumentsFontsConfigAndSuccessDespiteExitCode) {
  // The ampersand and the angle brackets force the path to be escaped in the fonts configuration.
  // The test passes a symbolic link to this folder, and the configuration must name the folder it
  // resolves to.
  const fs::path fonts = root() / "fonts & <more>";
  fs::create_directories(fonts);
  fs::create_directory_symlink(fonts, root() / "fonts-link");
  const fs::path out = root() / "out" / "nested";
  // The script writes a good PDF and still exits with 3. The PDF decides, so this counts as
  // success and no second try is made.
  const fs::path soffice = fake("printf 'PDF-%s' $n > \"${11}/deck.pdf\"; echo noise; exit 3");
  const SystemFontsConfig system(root() / "system & fonts.conf");

  auto pdf = convert_to_pdf(soffice, deck_, out, root() / "fonts-link", 5s);
  ASSERT_TRUE(pdf) << pdf.error().display();
  const fs::path resolved = fs::canonical(out);
  EXPECT_EQ(*pdf, resolved / "slides.pdf");
  EXPECT_EQ(slurp(*pdf), "PDF-1");
  EXPECT_EQ(starts(), 1);

  const auto args = lines(rec_ / "args-1");
  ASSERT_EQ(args.size(), 12u);
  // args[10] is the script's ${11}, the folder out-1, and its parent is the scratch folder that
  // the other expected paths are built from.
  const fs::path scratch = fs::path(args[10]).parent_path();
  EXPECT_EQ(scratch.parent_path(), resolved);
  // rfind with position 0 can match only at the start, so this tests for the prefix with the
  // process id and leaves the rest of the name open.
  EXPECT_EQ(scratch.filename().string().rfind(".soffice-" + std::to_string(::getpid()) + "-", 0), 0u);
  // The order matters to the fake script, which picks ${11} and ${12} by position. The two raw
  // strings in the middle join into one argument, the export filter with its options. The deck
  // arrives as in/deck.pptx in the scratch folder, not under its own name talk.pptx.
  const std::vector<std::string> want = {
      "-env:UserInstallation=" + file_url(scratch / "profile-1"),
      "--headless",
      "--invisible",
      "--nologo",
      "--norestore",
      "--nolockcheck",
      "--nodefault",
      "--convert-to",
      R"(pdf:impress_pdf_Export:{"ExportHiddenSlides":{"type":"boolean","value":"true"},)"
      R"("ExportNotes":{"type":"boolean","value":"false"}})",
      "--outdir",
      (scratch / "out-1").string(),
      (scratch / "in" / "deck.pptx").string(),
  };
  EXPECT_EQ(args, want);
  EXPECT_EQ(slurp(rec_ / "deck-1"), "deck bytes");
  EXPECT_EQ(slurp(rec_ / "fc-1"), (scratch / "fonts.conf").string());
  // The system's configuration first, the folder added to it, then the Office stand-ins.
  const std::string conf = slurp(rec_ / "fonts.conf-1");
  const std::string head =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n"
      "  <cachedir>" +
      xml_escape((scratch / "fc-cache").string()) +
      "</cachedir>\n"
      "  <include ignore_missing=\"yes\">" +
      xml_escape((root() / "system & fonts.conf").string()) +
      "</include>\n"
      "  <dir>" +
      xml_escape(fs::canonical(fonts).string()) + "</dir>\n";
  EXPECT_EQ(conf.substr(0, head.size()), head);
  for (const char* alias : {"<family>Calibri Light</family><accept><family>Carlito</family></accept>",
                            "<family>Aptos</family><accept><family>Liberation Sans</family></accept>"}) {
    EXPECT_TRUE(contains(conf, alias)) << alias;
  }
  EXPECT_TRUE(conf.ends_with("</fontconfig>\n")) << conf;
  // Only the PDF is left behind.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(resolved)) left.push_back(e.path().filename());
  // The script wrote deck.pdf in the scratch folder. What remains is that file under the name
  // slides.pdf, with the scratch folder removed.
  EXPECT_EQ(left, std::vector<fs::path>{"slides.pdf"});
}

TEST_F(ConvertTest, WithoutAFontsFolderTheSystemFontsAndStandInsStillApply) {
  const fs::path soffice = fake("printf PDF > \"${11}/deck.pdf\"");
  // Declared outside the block so that the text outlives SystemFontsConfig, whose end unsets the
  // variable before the second conversion sets its own.
  std::string conf;
  {
    const SystemFontsConfig system(root() / "system.conf");
    auto pdf = convert_to_pdf(soffice, deck_, root() / "out", std::nullopt, 5s);
    ASSERT_TRUE(pdf) << pdf.error().display();
    conf = slurp(rec_ / "fonts.conf-1");
  }
  EXPECT_TRUE(contains(
      conf, "  <include ignore_missing=\"yes\">" + (root() / "system.conf").string() + "</include>\n"))
      << conf;
  EXPECT_FALSE(contains(conf, "<dir>")) << conf;
  EXPECT_TRUE(contains(conf, "<family>Calibri Light</family>")) << conf;
  // A system configuration that does not exist is not included.
  ::setenv("FONTCONFIG_FILE", (root() / "missing.conf").c_str(), 1);
  // The new script continues the count, so this run's records carry the number 2 although it is
  // the first try of its conversion.
  auto again =
      convert_to_pdf(fake("printf NEW > \"${11}/deck.pdf\""), deck_, root() / "out", std::nullopt, 5s);
  ::unsetenv("FONTCONFIG_FILE");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(contains(slurp(rec_ / "fonts.conf-2"), "<include")) << slurp(rec_ / "fonts.conf-2");
  // An existing slides.pdf is replaced.
  EXPECT_EQ(slurp(root() / "out" / "slides.pdf"), "NEW");
}

// Each body fails its first try, so the converter is started exactly twice, and the error
// describes the second try whenever at least one of the two did not time out. Two timeouts give
// another error, which the next test covers.
TEST_F(ConvertTest, TriesAndTheErrorChosen) {
  const std::string exited = "E101 conversion failed: attempt 2: soffice exited with ";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string error;  // the whole display text
  };
  // The log in the message is the tail of the output: of 599 a's and 401 b's only the b's remain.
  // Blank ends are trimmed, line feeds turn into " | ", a carriage return inside stays, and
  // standard error is part of the same log.
  const Case cases[] = {
      {"zero-byte pdf", ": > \"${11}/deck.pdf\"; echo 'some log'", false,
       exited + "exit status: 0 and produced no PDF; log: some log"},
      {"1000-character log keeps 401",
       "head -c 599 /dev/zero | tr '\\0' a; head -c 401 /dev/zero | tr '\\0' b; exit 1", false,
       exited + "exit status: 1 and produced no PDF; log: " + std::string(401, 'b')},
      {"crlf lines and stderr", "printf ' \\n one\\r\\ntwo\\r\\n'; printf 'three\\n\\n' >&2; exit 2", false,
       exited + "exit status: 2 and produced no PDF; log: one\r | two\r | three"},
      {"empty log", "exit 0", false, exited + "exit status: 0 and produced no PDF; log: "},
      {"killed by a signal", "kill -9 $$", false, exited + "signal: 9 (SIGKILL) and produced no PDF; log: "},
      {"try 1 times out, try 2 succeeds",
       "if [ $n = 1 ]; then exec sleep 30; fi; printf PDF > \"${11}/deck.pdf\"", true, ""},
      {"try 1 exits, try 2 times out", "if [ $n = 2 ]; then exec sleep 30; fi", false,
       "E101 conversion failed: attempt 2 timed out after 2 s"},
      {"try 1 times out, try 2 exits", "if [ $n = 1 ]; then exec sleep 30; fi; echo two", false,
       exited + "exit status: 0 and produced no PDF; log: two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the numbering at 1 again, because the bodies choose what to do by $n.
    fs::remove(rec_ / "count");
    const fs::path out = root() / "out";
    // A slides.pdf left by an earlier case would spoil the check below that a failed conversion
    // leaves the folder empty.
    fs::remove_all(out);
    // Long enough for a try that exits to finish on a loaded machine.
    auto pdf = convert_to_pdf(fake(c.body), deck_, out, std::nullopt, 2000ms);
    EXPECT_EQ(starts(), 2);
    if (c.ok) {
      ASSERT_TRUE(pdf) << pdf.error().display();
      EXPECT_EQ(slurp(*pdf), "PDF");
    } else {
      ASSERT_FALSE(pdf);
      EXPECT_EQ(pdf.error().display(), c.error);
      EXPECT_TRUE(fs::is_empty(out));  // the scratch folder is gone
    }
  }
}

TEST_F(ConvertTest, BothTriesTimeOutAndTheWholeGroupIsKilled) {
  // Each try leaves a grandchild that would outlive a kill of the converter alone.
  const fs::path soffice = fake("sleep 60 & echo $! > \"$FAKE_DIR/grandchild-$n\"; wait");
  // A try lasts long enough for a loaded machine to start the script and its grandchild.
  const auto start = std::chrono::steady_clock::now();
  auto pdf = convert_to_pdf(soffice, deck_, root() / "out", std::nullopt, 3s);
  // Two tries of 3 s take about 6 s. The bound leaves room for a slow machine and still lies below
  // the 60 s sleep, so a conversion that waited for the script to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  ASSERT_FALSE(pdf);
  EXPECT_TRUE(pdf.error().is<error::Timeout>());
  EXPECT_EQ(pdf.error().display(), "E102 conversion timed out after 3 s (2 attempts)");
  EXPECT_EQ(starts(), 2);
  for (const char* n : {"1", "2"}) {
    const std::string recorded = slurp(rec_ / (std::string("grandchild-") + n));
    ASSERT_FALSE(recorded.empty()) << "try " << n << " was ended before it started its grandchild";
    const pid_t grandchild = static_cast<pid_t>(std::stol(recorded));
    bool gone = false;
    // A killed process may take a moment to disappear, so its state is polled every 10 ms, up to
    // 3000 times or about 30 s. A zombie counts as gone, because alive() reads its state.
    for (int i = 0; i < 3000 && !gone; ++i) {
      gone = !alive(grandchild);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "grandchild of try " << n;
  }
  EXPECT_TRUE(fs::is_empty(root() / "out"));
}

// A missing program, fonts folder or deck gives an io error that names the path the caller passed,
// not a conversion error after two tries. The output folder exists afterwards in each case, but
// empty.
TEST_F(ConvertTest, StartFailuresEndAtOnce) {
  const fs::path out = root() / "out";
  const fs::path missing = root() / "no-such-soffice";
  auto r = convert_to_pdf(missing, deck_, out, std::nullopt, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "E701 io error at " + missing.string() + ": No such file or directory");
  EXPECT_TRUE(fs::is_empty(out));

  const fs::path soffice = fake("printf PDF > \"${11}/deck.pdf\"");
  const fs::path no_fonts = root() / "no-fonts";
  auto f = convert_to_pdf(soffice, deck_, out, no_fonts, 5s);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(), "E701 io error at " + no_fonts.string() + ": No such file or directory");
  // This is the first use of the script in this test, so zero starts show that the fonts folder
  // was checked before the converter ran.
  EXPECT_EQ(starts(), 0);
  EXPECT_TRUE(fs::is_empty(out));

  const fs::path no_deck = root() / "gone.pptx";
  auto d = convert_to_pdf(soffice, no_deck, out, std::nullopt, 5s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "E701 io error at " + no_deck.string() + ": No such file or directory");
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(FileUrl, PercentEncodesEveryOtherByte) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Letters, digits and the marks - . _ ~ : / stay, and other bytes are encoded one by one, so the
  // two bytes of an accented e give %C3%A9. Backslashes become slashes, and a path without a
  // leading slash gets one, so the URL begins with three slashes even for an empty path.
  const Case cases[] = {
      {"/tmp/a b/100%/x", "file:///tmp/a%20b/100%25/x"},
      {"/t\xC3\xA9st/\xE4\xB8\xAD", "file:///t%C3%A9st/%E4%B8%AD"},
      {"/a-b.c_d~e:f/", "file:///a-b.c_d~e:f/"},
      {"C:\\Users\\me\\p", "file:///C:/Users/me/p"},
      {"rel/path", "file:///rel/path"},
      {"", "file:///"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url(c.in), c.out) << c.in;
  // Bytes that are not UTF-8 become U+FFFD first.
  EXPECT_EQ(file_url(fs::path("/x\xFF")), "file:///x%EF%BF%BD");
}

}  // namespace
}  // namespace tvrl_pptx::render
