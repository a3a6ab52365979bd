// zarn-view: what a board display file turns into (a table of display-code
// cases, as plain text and with colours), the same when the file comes in
// pieces, binary garbage that must never reach the terminal as a control
// code, and the built program on files that cannot be shown, on pipes and
// on a pseudo-terminal where it pauses and must give the terminal back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "locales.h"
#include "pty_job.h"
#include "sanitizers.h"
#include "testutil.h"
#include "view.h"

namespace zarn::test {
namespace {

// What @CLS@ turns into when the screen is not cleared: 80 double lines, one per column. Each is
// three bytes in UTF-8, so the rule is 240 bytes long but 80 columns wide. The lambda is called on
// the spot so that the string can be const.
const std::string kRule = [] {
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "\u2550";
  return rule;
}();

// n must not be negative: the cast would turn -1 into the largest size and the constructor would
// throw.
std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }
// For texts of more than one byte, such as a whole line with its CR LF.
std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// One input with the two texts expected of it. Neither is for a terminal, so in both a later @CLS@
// is a rule and @PAUSE@ leaves no trace.
struct DisplayCase {
  const char* behaviour;
  // Holds NUL bytes in one case, so that case is built with an explicit length.
  std::string input;
  std::string plain;  // --plain, or no terminal
  std::string ansi;   // --ansi into a pipe
};

const std::vector<DisplayCase>& displayCases() {
  // The colour digits count blue as 1, green as 2 and red as 4, SGR colours count red as 1 and
  // blue as 4. So @X1E gives background 1, blue, 40 + 4 = 44, and foreground E, bright (8) plus
  // red and green (6), 90 + 3 = 93. A colour is sent only before a character that needs it:
  // "@X0E@X0Fa" sends 97;40 alone. It is reset before each line end and sent again on the next
  // line.
  static const std::vector<DisplayCase> cases = {
      {"text and CR LF line ends; no colour is sent before a colour code", "Hello\r\nWorld\r\n",
       "Hello\nWorld\n", "Hello\nWorld\n"},
      {"a colour code sets background and foreground and takes no column", "@X1EHi@X0Cthere\r\n",
       "Hithere\n", "\x1b[93;44mHi\x1b[91;40mthere\x1b[0m\n"},
      {"the dark foregrounds and the blink bit, which is left out", "@X70a@XC7b@XF1c", "abc\n",
       "\x1b[30;47ma\x1b[37;41mb\x1b[34;47mc\x1b[0m\n"},
      {"lower-case hexadecimal digits", "@X1ex", "x\n", "\x1b[93;44mx\x1b[0m\n"},
      {"codes back to back and codes before a line end send nothing of their own",
       "@X0E@X0Fa@X0E\r\nb", "a\nb\n", "\x1b[97;40ma\x1b[0m\n\x1b[93;40mb\x1b[0m\n"},
      {"a code cut off by the end of the file shows as it stands", "a@X0", "a@X0\n", "a@X0\n"},
      {"a code cut off after its X", "a@X", "a@X\n", "a@X\n"},
      {"a lone @ at the end", "a@", "a@\n", "a@\n"},
      {"a clear code cut off", "a@CLS", "a@CLS\n", "a@CLS\n"},
      {"a pause code cut off", "@PAUSE", "@PAUSE\n", "@PAUSE\n"},
      {"a clear code, then the rest of a pause code", "@CLS@PAUSE", "PAUSE\n", "PAUSE\n"},
      {"@X without two hexadecimal digits, and a lower-case x, show as they stand",
       "@XG1 @X1 @x0E@X", "@XG1 @X1 @x0E@X\n", "@XG1 @X1 @x0E@X\n"},
      {"any other @ word shows as it stands", "@USER@ @FIRST@ @@\r\n", "@USER@ @FIRST@ @@\n",
       "@USER@ @FIRST@ @@\n"},
      {"@CLS@ before anything is shown draws nothing; later ones draw a rule",
       "@CLS@\r\na\r\n@CLS@b", "\na\n" + kRule + "\nb\n", "\na\n" + kRule + "\nb\n"},
      {"@CLS@ in the middle of a line ends it first; the rule is uncoloured", "@X0Aa@CLS@b",
       "a\n" + kRule + "\nb\n", "\x1b[92;40ma\x1b[0m\n" + kRule + "\n\x1b[92;40mb\x1b[0m\n"},
      {"@PAUSE@ shows nothing when there is nobody to wait for", "a@PAUSE@b\r\n@PAUSE@", "ab\n",
       "ab\n"},
      {"a line of 81 columns wraps at 80", repeat('x', 81) + "\r\n", repeat('x', 80) + "\nx\n",
       repeat('x', 80) + "\nx\n"},
      {"a line of exactly 80 columns is one line", repeat('x', 80) + "\r\ny",
       repeat('x', 80) + "\ny\n", repeat('x', 80) + "\ny\n"},
      {"colour codes take no column when the line is counted",
       "@X0A" + repeat('x', 40) + "@X0B" + repeat('y', 41),
       repeat('x', 40) + repeat('y', 40) + "\ny\n",
       "\x1b[92;40m" + repeat('x', 40) + "\x1b[96;40m" + repeat('y', 40) +
           "\x1b[0m\n\x1b[96;40my\x1b[0m\n"},
      {"control bytes show as their glyphs; LF or CR alone ends no line",
       std::string("\x01\x07\x08\x1b[31m\x0a\x0d\x7f\x00|", 13),
       "\u263a\u2022\u25d8\u2190[31m\u25d9\u266a\u2302 |\n",
       "\u263a\u2022\u25d8\u2190[31m\u25d9\u266a\u2302 |\n"},
      {"a CR at the very end is a glyph too", "a\r", "a\u266a\n", "a\u266a\n"},
      {"a tab goes on to the next multiple of 8 columns", "a\tb\r\n" + repeat('c', 79) + "\td",
       "a       b\n" + repeat('c', 79) + " \nd\n", "a       b\n" + repeat('c', 79) + " \nd\n"},
      {"code page 437 letters, boxes and blocks", "caf\x82 \xc9\xcd\xbb \xb0\xdb\xe1\xff|",
       "caf\u00e9 \u2554\u2550\u2557 \u2591\u2588\u00df\u00a0|\n",
       "caf\u00e9 \u2554\u2550\u2557 \u2591\u2588\u00df\u00a0|\n"},
      {"a configured report's heading",
       "@CLS@\r\n@X0F                                  Queue List\r\n\r\n"
       " @X07Conf #     @X0CConference\r\n@X0E" +
           repeat('-', 80) + "\r\n\r\n\r\n@PAUSE@",
       "\n" + repeat(' ', 34) + "Queue List\n\n Conf #     Conference\n" + repeat('-', 80) +
           "\n\n\n",
       "\n\x1b[97;40m" + repeat(' ', 34) +
           "Queue List\x1b[0m\n\n\x1b[97;40m \x1b[37;40mConf #     " +
           "\x1b[91;40mConference\x1b[0m\n\x1b[93;40m" + repeat('-', 80) + "\x1b[0m\n\n\n"},
  };
  // Built on the first call and shared by the tests that walk the table, so the reference stays
  // valid for the whole run.
  return cases;
}

// The defaults: no colours, no clearing and no pauses.
ViewSettings plainSettings() { return ViewSettings{}; }
// Colours as --ansi sends them into a pipe, still without clearing or pauses.
ViewSettings ansiSettings() {
  ViewSettings settings;
  settings.colour = true;
  return settings;
}

TEST(DisplayRendering, GivesTheGoldenPlainAndColouredTextOfEveryCase) {
  for (const DisplayCase& c : displayCases()) {
    SCOPED_TRACE(c.behaviour);
    const ViewOutput plain = renderDisplayFile(c.input, plainSettings());
    EXPECT_EQ(plain.text, c.plain);
    // Some inputs hold @PAUSE@, but with pauses switched off in the settings no place is recorded
    // for them.
    EXPECT_TRUE(plain.pauses.empty());
    const ViewOutput ansi = renderDisplayFile(c.input, ansiSettings());
    EXPECT_EQ(ansi.text, c.ansi);
  }
}

TEST(DisplayRendering, GivesTheSameTextWhenTheFileComesByteByByte) {
  // A read may end anywhere, also inside a code or between CR and LF.
  for (const DisplayCase& c : displayCases()) {
    SCOPED_TRACE(c.behaviour);
    for (const ViewSettings& settings : {plainSettings(), ansiSettings()}) {
      // A new renderer for each run, so no colour or half-read code comes over from the case
      // before.
      DisplayRenderer renderer(settings);
      ViewOutput out;
      renderer.beginFile(out);
      // Each view points at the loop's own copy of one byte and is good only for that call, so the
      // renderer has to copy whatever it holds back. In "a@X0" the bytes "@X0" cannot be shown
      // until the end of the file proves that no second digit comes.
      for (char b : c.input) renderer.feed(std::string_view(&b, 1), out);
      renderer.endFile(out);
      renderer.finish(out);
      // Expects the same golden texts as the test above, so both ways of feeding are held to one
      // table.
      EXPECT_EQ(out.text, settings.colour ? c.ansi : c.plain);
    }
  }
}

TEST(DisplayRendering, OnATerminalClearsInTheColoursSetAndMarksThePauses) {
  struct {
    const char* behaviour;
    // In order: colours, clearing the terminal instead of drawing the rule, and pauses; the paging
    // test adds the rows and columns.
    ViewSettings settings;
    std::string input;
    std::string text;
    // Byte offsets into the text, escape sequences included. For "@X0Eab@PAUSE@c" the colour takes
    // 8 bytes, "ab" 2 and the reset 4, so the pause is at 14. After 80 columns the line end comes
    // first: 80 + 1 = 81, and one more for the "y" gives 82.
    std::vector<std::size_t> pauses;
  } cases[] = {
      {"@CLS@ clears the terminal in the colours set",
       {true, true, false},
       "@X1F@CLS@a",
       "\x1b[97;44m\x1b[H\x1b[2Ja\x1b[0m\n",
       {}},
      {"@CLS@ clears without colours too, also before anything is shown",
       {false, true, false},
       "@X1F@CLS@a@CLS@",
       "\x1b[H\x1b[2Ja\x1b[H\x1b[2J",
       {}},
      {"a pause is a place in the text, with the colours reset for the prompt",
       {true, true, true},
       "@X0Eab@PAUSE@c",
       "\x1b[93;40mab\x1b[0m\x1b[93;40mc\x1b[0m\n",
       {14}},
      {"a pause after a full line comes at the start of the next",
       {false, false, true},
       repeat('x', 80) + "@PAUSE@y@PAUSE@",
       repeat('x', 80) + "\ny\n",
       {81, 82}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const ViewOutput out = renderDisplayFile(c.input, c.settings);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.pauses, c.pauses);
  }
}

// Lines "L01" to "Lnn", CR LF after each.
std::string numberedLines(int count) {
  // Right for counts up to 99; the tens of 100 would come out as ':'. A line is five bytes here
  // but four in the rendered text, where CR LF becomes LF, hence the factor 4 in the offsets
  // expected below.
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += 'L';
    text += static_cast<char>('0' + i / 10);
    text += static_cast<char>('0' + i % 10);
    text += "\r\n";
  }
  return text;
}

TEST(DisplayRendering, PausesAtEveryScreenfulOfTheTerminalAndNeverWrapsThePrompt) {
  auto paging = [](int rows, int columns) {
    ViewSettings settings;
    settings.pauses = true;
    settings.screenRows = rows;
    settings.screenColumns = columns;
    return settings;
  };
  struct {
    const char* behaviour;
    ViewSettings settings;
    std::string input;
    std::string text;
    std::vector<std::size_t> pauses;
  } cases[] = {
      {"24 lines, then the prompt on the 25th row, before the line that would scroll",
       paging(25, 80),
       numberedLines(50),
       "",
       {24 * 4, 48 * 4}},
      {"no prompt when the file ends with the screen just full",
       paging(25, 80),
       numberedLines(24),
       "",
       {}},
      {"an empty line takes a row too", paging(3, 80), "a\r\n\r\n\r\n", "a\n\n\n", {3}},
      {"lines of 80 take two rows of a terminal of 60 columns",
       paging(25, 60),
       repeat('x', 80) + "\r\n" + repeat(repeat('y', 80) + "\r\n", 12),
       "",
       {12 * 81}},
      {"a line wider than the rest of the page is cut at the terminal's row",
       paging(3, 40),
       "a\r\n" + repeat('x', 80),
       "a\n" + repeat('x', 80) + "\n",
       {2 + 40}},
      {"@PAUSE@ starts a new page",
       paging(25, 80),
       numberedLines(10) + "@PAUSE@" + numberedLines(30),
       "",
       {40, 40 + 24 * 4}},
      {"@CLS@ starts a new page",
       {false, true, true, 25, 80},
       numberedLines(10) + "@CLS@" + numberedLines(30),
       "",
       {10 * 4 + 7 + 24 * 4}},
      {"a screen of one row still shows a line per page",
       paging(1, 80),
       "a\r\nb\r\nc",
       "a\nb\nc\n",
       {2, 4}},
      {"the prompt fits after 74 columns",
       paging(0, 80),
       repeat('x', 74) + "@PAUSE@y",
       repeat('x', 74) + "y\n",
       {74}},
      {"past column 74 it goes to the next line first",
       paging(0, 80),
       repeat('x', 75) + "@PAUSE@y",
       repeat('x', 75) + "\ny\n",
       {76}},
      {"on a terminal of 40 columns past its column 34",
       paging(0, 40),
       repeat('x', 75) + "@PAUSE@y",
       repeat('x', 75) + "\ny\n",
       {76}},
      {"and not before",
       paging(0, 40),
       repeat('x', 74) + "@PAUSE@y",
       repeat('x', 74) + "y\n",
       {74}},
      {"a @PAUSE@ with only empty lines since a screenful's prompt asks for no second key",
       paging(25, 80),
       numberedLines(23) + "\r\n\r\n@PAUSE@",
       "",
       {23 * 4 + 1}},
      {"one with text since the screenful's prompt has its own",
       paging(25, 80),
       numberedLines(24) + "x@PAUSE@",
       "",
       {24 * 4, 24 * 4 + 1}},
      {"two @PAUSE@ in a row are two prompts, as the board shows them",
       paging(0, 80),
       "a@PAUSE@@PAUSE@b",
       "ab\n",
       {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const ViewOutput out = renderDisplayFile(c.input, c.settings);
    if (!c.text.empty()) {
      EXPECT_EQ(out.text, c.text);
    }
    EXPECT_EQ(out.pauses, c.pauses);
  }
}

// Fed in pieces of `size` bytes with ViewSettings::holdAtPauses, resumed
// at every hold; `atHold` may change the renderer (a new size) before it
// goes on. The holds it met come back in `holds`.
ViewOutput renderHeld(const std::string& input, ViewSettings settings, std::size_t size, int& holds,
                      const std::function<void(DisplayRenderer&)>& atHold = {}) {
  settings.holdAtPauses = true;
  DisplayRenderer renderer(settings);
  ViewOutput out;
  holds = 0;
  auto goOn = [&] {
    while (renderer.held()) {
      ++holds;
      if (atHold) atHold(renderer);
      renderer.resume(out);
    }
  };
  renderer.beginFile(out);
  for (std::size_t at = 0; at < input.size(); at += size) {
    renderer.feed(std::string_view(input).substr(at, size), out);
    goOn();
  }
  renderer.endFile(out);
  goOn();
  renderer.finish(out);
  return out;
}

TEST(DisplayRendering, HoldsAtEveryPauseAndLaysOutWhatFollowsWhenResumed) {
  // Held and resumed, the same text and pauses as in one go, whatever the
  // pieces: a hold at every pause, none lost or added.
  ViewSettings settings;
  settings.pauses = true;
  std::mt19937 random(33);
  std::string mixed;
  for (int i = 0; i < 3000; ++i) {
    const char* pieces[] = {"@PAUSE@", "\r\n", "\t", "@CLS@", "@X1E", "x", "yy", "@PAU"};
    mixed += pieces[random() % 8];
  }
  for (const std::string& input : {numberedLines(60), mixed}) {
    for (const auto& [rows, columns] : {std::pair{25, 80}, {12, 40}, {1, 80}, {0, 80}}) {
      settings.screenRows = rows;
      settings.screenColumns = columns;
      const ViewOutput whole = renderDisplayFile(input, settings);
      for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        SCOPED_TRACE(::testing::Message() << rows << "x" << columns << " in pieces of " << size);
        int holds = 0;
        const ViewOutput held = renderHeld(input, settings, size, holds);
        EXPECT_EQ(held.text, whole.text);
        EXPECT_EQ(held.pauses, whole.pauses);
        EXPECT_EQ(static_cast<std::size_t>(holds), whole.pauses.size());
      }
    }
  }

  // A new size at a hold counts from the page that follows it: 24 lines at
  // 25 rows, then pages of 11 at 12 rows, then of 42 at 43 rows.
  settings.screenRows = 25;
  settings.screenColumns = 80;
  int holds = 0;
  const ViewOutput resized =
      renderHeld(numberedLines(99), settings, 65536, holds, [&holds](DisplayRenderer& renderer) {
        if (holds == 1) renderer.setScreenSize(12, 80);
        if (holds == 3) renderer.setScreenSize(43, 132);
      });
  EXPECT_EQ(resized.text, renderDisplayFile(numberedLines(99), ViewSettings{}).text);
  EXPECT_EQ(resized.pauses, (std::vector<std::size_t>{24 * 4, 35 * 4, 46 * 4, 88 * 4}));
}

TEST(DisplayRendering, StartsEveryFileAtColumnOneInTheTerminalsColours) {
  DisplayRenderer renderer(ansiSettings());
  ViewOutput out;
  // The first file leaves a colour set, the second must not inherit it, and the third clears when
  // text has already been shown, so it draws the rule.
  const char* files[] = {"@X0Ea", "b", "@CLS@c\r\n"};
  for (const char* file : files) {
    renderer.beginFile(out);
    renderer.feed(file, out);
    renderer.endFile(out);
  }
  // Called once after the last file, while beginFile and endFile go around each one.
  renderer.finish(out);
  EXPECT_EQ(out.text, "\x1b[93;40ma\x1b[0m\nb\n" + kRule + "\nc\n");
}

// Every byte that goes out is text, a line feed or (with colours) an SGR
// sequence that the renderer made.
::testing::AssertionResult onlyTextAndColours(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed the bytes from 0x80 up would be negative and count as
    // below 0x20.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x1b) {
      std::size_t j = i + 1;
      if (j >= text.size() || text[j] != '[')
        return ::testing::AssertionFailure() << "ESC at " << i;
      ++j;
      // Takes the digits and semicolons between '[' and the final letter. In "\x1b[93;44m" it
      // stops at the 'm' and passes; in "\x1b[2J" it stops at the 'J' and fails, although that is
      // a sequence the renderer may send when it clears a terminal.
      while (j < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) {
        ++j;
      }
      if (j >= text.size() || text[j] != 'm') {
        return ::testing::AssertionFailure() << "not an SGR at " << i;
      }
      // Moves to the 'm', so the loop goes on with the byte after the sequence.
      i = j;
    } else if ((b < 0x20 && b != '\n') || b == 0x7f) {
      return ::testing::AssertionFailure() << "control byte " << int(b) << " at " << i;
    }
  }
  // Bytes from 0x80 up pass here, as parts of UTF-8 characters; the caller looks for the C1
  // controls among them.
  return ::testing::AssertionSuccess();
}

TEST(DisplayRendering, BinaryGarbageNeverSendsAControlCode) {
  std::string garbage;
  // Every byte value comes once in order, so each is covered whatever the random part holds.
  for (int b = 0; b < 256; ++b) garbage.push_back(static_cast<char>(b));
  std::mt19937 random(15);
  for (int i = 0; i < 65536; ++i) {
    // Mostly bytes, with the characters of the codes mixed in often.
    const char kCodeBytes[] = "@X0aFCLSPAUE\r\n";
    // The 14 leaves out the NUL that ends the array. One byte in three is drawn from the letters
    // of the codes, so that whole and broken codes turn up, which evenly spread bytes would rarely
    // form.
    garbage.push_back(random() % 3 == 0 ? kCodeBytes[random() % 14]
                                        : static_cast<char>(random() & 0xff));
  }
  for (const ViewSettings& settings : {plainSettings(), ansiSettings()}) {
    const ViewOutput out = renderDisplayFile(garbage, settings);
    EXPECT_TRUE(onlyTextAndColours(out.text));
    // The C1 controls (U+0080 - U+009F, UTF-8 C2 80 - C2 9F) never appear.
    for (std::size_t i = 0; i + 1 < out.text.size(); ++i) {
      // The limit is 0xa0 because C2 A0 is the no-break space, the proper glyph for byte FF, while
      // C2 80 to C2 9F are the controls.
      ASSERT_FALSE(out.text[i] == '\xc2' && static_cast<unsigned char>(out.text[i + 1]) < 0xa0)
          << "C1 control at " << i;
    }
  }
}

// --- The built program.

TEST(ZarnViewProgram, RefusesWhatCannotBeShownWithTheReasonAndShowsNothing) {
  TempDir dir;
  const std::string good = dir.file("GOOD.TXT");
  writeFile(good, "shown\r\n");
  // Opening a FIFO for reading normally waits for a writer, and here none comes, so a program that
  // simply opened it would hang.
  ASSERT_EQ(::mkfifo(dir.file("FIFO").c_str(), 0600), 0);
  ::mkdir(dir.file("DIR").c_str(), 0700);
  struct {
    const char* behaviour;
    std::string path;
    std::string message;
  } cases[] = {
      {"a missing file", dir.file("MISSING"), ": No such file or directory"},
      {"a directory", dir.file("DIR"), ": is a directory"},
      {"a FIFO with no writer, which must not block", dir.file("FIFO"), ": is a FIFO, not a file"},
      {"a device", "/dev/null", ": is a device, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // The good file comes first, so the empty output checked below shows that all the files are
    // examined before any is written.
    auto result = runProgram({ZARN_VIEW_EXE, good, c.path}, dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "zarn-view: " + c.path + c.message + "\n");
    EXPECT_EQ(result.out, "");  // not even the good file
  }
  // A name is shown, not obeyed: `zarn-view *` in a directory of uploads
  // may meet any bytes in a name, and they must not retitle or clear the
  // terminal the message goes to.
  const std::string hostile =
      "\x1b]0;pwned\x07\x1b[2J\xc2\x9b"
      "B\xc3\xbc"
      "cher";
  ::mkdir(dir.file(hostile).c_str(), 0700);
  auto result = runProgram({ZARN_VIEW_EXE, dir.file(hostile)}, dir.path());
  EXPECT_EQ(result.exitCode, 1);
  // Each control byte becomes one '?', and C2 9B, a C1 control in UTF-8, becomes two, one for each
  // byte. The valid letter C3 BC stays. The literal is split before "cher" because the hexadecimal
  // escape would otherwise take in the 'c'.
  EXPECT_EQ(result.err, "zarn-view: " +
                            dir.file("?]0;pwned??[2J??B\xc3\xbc"
                                     "cher") +
                            ": is a directory\n");
}

TEST(ZarnViewProgram, UsageErrorsExitTwoWithOneLinePointingToHelp) {
  TempDir dir;
  const std::string file = dir.file("A.TXT");
  writeFile(file, "a");
  struct {
    std::vector<std::string> args;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", "zarn-view: no file to show; try 'zarn-view --help'\n"},
      {{"--frobnicate", file},
       2,
       "",
       "zarn-view: unknown option '--frobnicate'; try 'zarn-view --help'\n"},
      {{"-x\x1b", file}, 2, "", "zarn-view: unknown option '-x?'; try 'zarn-view --help'\n"},
      {{"--plain", "--ansi", file},
       2,
       "",
       "zarn-view: --plain and --ansi exclude each other; try 'zarn-view --help'\n"},
      {{"--version"}, 0, "zarn-view " ZARN_VERSION "\n", ""},
      {{"--", "-odd"}, 1, "", "zarn-view: -odd: No such file or directory\n"},
      {{"-"}, 2, "", "zarn-view: unknown option '-'; try 'zarn-view --help'\n"},
      {{"--plain=yes", file},
       2,
       "",
       "zarn-view: option '--plain' takes no value; try 'zarn-view --help'\n"},
      {{"--", "-"}, 1, "", "zarn-view: -: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZARN_VIEW_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto result = runProgram(argv, dir.path());
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  auto help = runProgram({ZARN_VIEW_EXE, "--help"}, dir.path());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind(
                "Usage: zarn-view [--plain | --ansi] [--utf8] [--no-paging] [--] FILE...\n", 0),
            0u);
  EXPECT_EQ(help.err, "");
}

TEST(ZarnViewProgram, IntoAPipeWritesPlainTextAndColoursOnlyWithAnsi) {
  TempDir dir;
  writeFile(dir.file("ONE.LST"), "@X0Eone\r\n");
  writeFile(dir.file("TWO.LST"), "@CLS@\r\n@X0Ftwo@PAUSE@");
  const std::vector<std::string> files = {dir.file("ONE.LST"), dir.file("TWO.LST")};
  struct {
    std::vector<std::string> options;
    std::vector<std::string> environment;
    std::string out;
  } cases[] = {
      {{}, {"TERM=xterm", "LANG=C.UTF-8", "LC_ALL", "LC_CTYPE"}, "one\n" + kRule + "\n\ntwo\n"},
      {{"--plain"},
       {"TERM=xterm", "LANG=C.UTF-8", "LC_ALL", "LC_CTYPE"},
       "one\n" + kRule + "\n\ntwo\n"},
      // Into a pipe too the text follows the locale.
      {{}, {"TERM=xterm", "LANG=C", "LC_ALL", "LC_CTYPE"}, "one\n" + repeat('=', 80) + "\n\ntwo\n"},
      // An explicit --ansi is asked for by name: it wins over NO_COLOR.
      {{"--ansi"},
       {"TERM=xterm", "NO_COLOR=1", "LANG=C.UTF-8", "LC_ALL", "LC_CTYPE"},
       "\x1b[93;40mone\x1b[0m\n" + kRule + "\n\n\x1b[97;40mtwo\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> argv = {ZARN_VIEW_EXE};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), files.begin(), files.end());
    auto result = runProgram(argv, dir.path(), c.environment);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// --- On a pseudo-terminal of 80 x 25, as a sysop runs it.

struct PtyRun {
  std::string output;  // as the terminal received it (line feeds become CR LF)
  // Stays -1 when a signal ended the program; in the same way signal stays 0 after a normal exit.
  int exitCode = -1;
  int signal = 0;
  bool promptSeen = false;
  // Taken when the prompt is first seen, before the test answers it; an answer would let the
  // program set the modes back.
  tcflag_t localModesAtPrompt = 0;
  tcflag_t localModesAfter = 0;
};

// The size of the terminal that runViewOnTerminal opens: the board's 80 x
// 25 unless a test sets another for a while (ScopedTerminalSize).
struct winsize terminalSize = {25, 80, 0, 0};

// Holds the size for one scope. The destructor runs also when an ASSERT leaves the test early, so
// later tests get the usual terminal. It sets the fixed 25 by 80 and not the size found before, so
// two of these should not be nested.
struct ScopedTerminalSize {
  ScopedTerminalSize(unsigned short rows, unsigned short columns) {
    terminalSize.ws_row = rows;
    terminalSize.ws_col = columns;
  }
  ~ScopedTerminalSize() { terminalSize = {25, 80, 0, 0}; }
};

// Runs zarn-view on a pseudo-terminal. When "(more)" appears, `atPrompt`
// gets the master side and the child's pid and acts as the sysop would.
PtyRun runViewOnTerminal(const std::vector<std::string>& args,
                         const std::vector<std::string>& environment,
                         const std::function<void(int master, pid_t child)>& atPrompt = {},
                         bool inputFromDevNull = false) {
  struct winsize size = terminalSize;
  int master = -1;
  std::fflush(nullptr);
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::unsetenv("NO_COLOR");
    applyEnvironment(environment);
    if (inputFromDevNull) {
      const int devNull = ::open("/dev/null", O_RDONLY);
      ::dup2(devNull, STDIN_FILENO);
    }
    std::vector<char*> argv = {const_cast<char*>(ZARN_VIEW_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  PtyRun run;
  readTerminal(master, run.output, 20000, [&] {
    if (run.promptSeen || run.output.find(kMorePrompt) == std::string::npos) return;
    run.promptSeen = true;
    struct termios modes {};
    ::tcgetattr(master, &modes);
    run.localModesAtPrompt = modes.c_lflag;
    if (atPrompt) atPrompt(master, pid);
  });
  struct termios modes {};
  ::tcgetattr(master, &modes);
  run.localModesAfter = modes.c_lflag;
  ::kill(pid, SIGKILL);  // only if still there
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(master);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

TEST(ZarnViewTerminal, PausesForAKeyWithoutEchoAndGoesOnWhereItWas) {
  TempDir dir;
  writeFile(dir.file("Q.LST"), "@CLS@@X0Eab@PAUSE@c\r\n");
  PtyRun run = runViewOnTerminal({dir.file("Q.LST")}, {"TERM=xterm"},
                                 [](int master, pid_t) { ASSERT_EQ(::write(master, "k", 1), 1); });
  ASSERT_TRUE(run.promptSeen) << run.output;
  EXPECT_EQ(run.exitCode, 0);
  // Without ICANON a single key is delivered with no Enter after it, and without ECHO the key does
  // not appear on the screen.
  EXPECT_EQ(run.localModesAtPrompt & (ICANON | ECHO), 0u);
  EXPECT_EQ(run.localModesAfter & (ICANON | ECHO), tcflag_t{ICANON | ECHO});
  // The "k" is nowhere in the output, and the prompt is followed by what erases it. The colour was
  // reset for the prompt, so it is sent again before the "c".
  EXPECT_EQ(run.output, "\x1b[H\x1b[2J\x1b[93;40mab\x1b[0m(more)" + std::string(kMoreErase) +
                            "\x1b[93;40mc\x1b[0m\r\n");
}

TEST(ZarnViewTerminal, PagesAtEveryScreenfulUnlessTurnedOff) {
  TempDir dir;
  writeFile(dir.file("LONG.TXT"), numberedLines(30));
  std::string rest;
  for (int i = 25; i <= 30; ++i) rest += "L" + std::to_string(i) + "\r\n";
  std::string first = numberedLines(24);
  // Takes out the CRs to get the text as the program writes it, with LF alone. After the erase, at
  // stands on the LF, and adding 2 lands inside the next line, before its own CR.
  for (std::size_t at = 0; (at = first.find('\r', at)) != std::string::npos; at += 2) {
    first.erase(at, 1);
  }
  std::string shownFirst;
  // The terminal turns every LF written to it into CR LF, so the expected output gets its CRs
  // back.
  for (char c : first) shownFirst += c == '\n' ? std::string("\r\n") : std::string(1, c);

  PtyRun paged = runViewOnTerminal({dir.file("LONG.TXT")}, {"TERM=xterm"}, [](int master, pid_t) {
    ASSERT_EQ(::write(master, " ", 1), 1);
  });
  ASSERT_TRUE(paged.promptSeen) << paged.output;
  EXPECT_EQ(paged.exitCode, 0);
  EXPECT_EQ(paged.output, shownFirst + "(more)" + std::string(kMoreErase) + rest);

  // No answer is prepared, since no prompt may come.
  PtyRun unpaged = runViewOnTerminal({"--no-paging", dir.file("LONG.TXT")}, {"TERM=xterm"});
  EXPECT_FALSE(unpaged.promptSeen);
  EXPECT_EQ(unpaged.exitCode, 0);
  EXPECT_EQ(unpaged.output, shownFirst + rest);
}

TEST(ZarnViewTerminal, PagesByTheTerminalsOwnSize) {
  // 12 rows of 40 columns: a line of 80 takes two rows, so five of them
  // and one short line fill the 11 rows above the prompt.
  const ScopedTerminalSize small(12, 40);
  TempDir dir;
  // The five wide lines take 5 * 2 = 10 rows and "a" the eleventh, so the prompt has to come
  // before "b".
  writeFile(dir.file("WIDE.TXT"), repeat(repeat('w', 80) + "\r\n", 5) + "a\r\nb\r\n");
  PtyRun run = runViewOnTerminal({dir.file("WIDE.TXT")}, {"TERM=xterm"},
                                 [](int master, pid_t) { ASSERT_EQ(::write(master, " ", 1), 1); });
  ASSERT_TRUE(run.promptSeen) << run.output;
  EXPECT_EQ(run.exitCode, 0);
  // The wide lines arrive with no line end inside them: the terminal breaks them at its own column
  // 40, and only the count of rows takes note of it.
  EXPECT_EQ(run.output, repeat(repeat('w', 80) + "\r\n", 5) + "a\r\n(more)" +
                            std::string(kMoreErase) + "b\r\n");
}

// The text of `lines` as the terminal receives it: CR LF line ends.
std::string onTerminal(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// "L01" to "Lnn" (from `first` on) as the terminal shows them.
std::vector<std::string> numbered(int first, int last) {
  std::vector<std::string> lines;
  for (int i = first; i <= last; ++i) lines.push_back((i < 10 ? "L0" : "L") + std::to_string(i));
  return lines;
}

const std::string kPrompt = std::string(kMorePrompt) + std::string(kMoreErase);

TEST(ZarnViewTerminal, QOrEscAtThePromptQuitsAndAnyOtherKeyGoesOn) {
  TempDir dir;
  writeFile(dir.file("LONG.TXT"), numberedLines(30));
  const std::string firstPage = onTerminal(numbered(1, 24)) + kPrompt;
  const std::string whole = firstPage + onTerminal(numbered(25, 30));
  const struct {
    const char* key;
    std::string output;
  } cases[] = {
      {"q", firstPage},  {"Q", firstPage},  {"\x1b", firstPage}, {" ", whole},
      {"\r", whole},     {"\x1b[B", whole},  // the down arrow: Esc and more in one go
      {"\x1bOB", whole},                     // the same in the keypad's application mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.key)));
    PtyRun run = runViewOnTerminal({dir.file("LONG.TXT")}, {"TERM=xterm"}, [&c](int master, pid_t) {
      ASSERT_EQ(::write(master, c.key, std::strlen(c.key)),
                static_cast<ssize_t>(std::strlen(c.key)));
    });
    ASSERT_TRUE(run.promptSeen) << run.output;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.localModesAfter & (ICANON | ECHO), tcflag_t{ICANON | ECHO});
  }
  // Quit where a pause stopped a line: the line is ended, in the
  // terminal's colours, and nothing after the prompt is shown.
  writeFile(dir.file("Q.LST"), "@X1Fab@PAUSE@never shown\r\n");
  PtyRun run = runViewOnTerminal({dir.file("Q.LST")}, {"TERM=xterm"},
                                 [](int master, pid_t) { ASSERT_EQ(::write(master, "q", 1), 1); });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "\x1b[97;44mab\x1b[0m" + kPrompt + "\r\n");
}

// Runs zarn-view on a terminal of `rows` x `columns` as a job and answers
// every "(more)" with `key` (after `atPrompt`, given the prompt's number
// from 1, has had its turn); the output and how many prompts came.
struct PagedRun {
  std::string output;
  int prompts = 0;
  int status = -1;
};

PagedRun pageThrough(int rows, int columns, const std::vector<std::string>& environment,
                     const std::vector<std::string>& args,
                     const std::function<void(PtyJob&, int)>& atPrompt = {}) {
  PtyJob job(rows, columns, environment, [&args] {
    std::vector<char*> argv = {const_cast<char*>(ZARN_VIEW_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
  });
  PagedRun run;
  std::size_t from = 0;
  while (job.waitForOutput(std::string(kMorePrompt), from)) {
    from = job.output().find(kMorePrompt, from) + kMorePrompt.size();
    ++run.prompts;
    if (atPrompt) atPrompt(job, run.prompts);
    job.type(" ");
  }
  run.status = job.finish();
  run.output = job.output();
  return run;
}

TEST(ZarnViewTerminal, AResizeAtThePromptSetsTheHeightOfTheNextPage) {
  TempDir dir;
  writeFile(dir.file("LONG.TXT"), numberedLines(80));
  // 25 rows: 24 lines; shrunk to 12 at the first prompt: 11 lines; grown
  // to 43 x 132 at the second: the 45 lines left take two pages of 42.
  const PagedRun run = pageThrough(25, 80, {"TERM=xterm", "LANG=C.UTF-8", "LC_ALL"},
                                   {dir.file("LONG.TXT")}, [](PtyJob& job, int prompt) {
                                     if (prompt == 1) job.resize(12, 80);
                                     if (prompt == 2) job.resize(43, 132);
                                   });
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.prompts, 3);
  EXPECT_EQ(run.output, onTerminal(numbered(1, 24)) + kPrompt + onTerminal(numbered(25, 35)) +
                            kPrompt + onTerminal(numbered(36, 77)) + kPrompt +
                            onTerminal(numbered(78, 80)));
}

// A report of 21 lines, two of them 80 columns wide, three empty lines and
// a pause at its end, as zarn writes one, paged on the terminals sysops
// use: the page breaks of each are counted out by hand.
TEST(ZarnViewTerminal, PagesAReportOnTerminalsOfEverySize) {
  std::vector<std::string> lines = numbered(1, 21);
  for (int wide : {5, 15}) lines[wide - 1] = "W" + lines[wide - 1].substr(1) + repeat('=', 77);
  for (int i = 0; i < 3; ++i) lines.emplace_back();
  std::string file;
  for (const std::string& line : lines) file += line + "\r\n";
  file += "@PAUSE@";
  TempDir dir;
  writeFile(dir.file("QUEUE.LST"), file);
  // The shown text with a prompt before each listed line (counted from 1),
  // and the @PAUSE@'s prompt at the end.
  auto paged = [&lines](std::vector<int> breaks) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      for (int at : breaks)
        if (at == static_cast<int>(i) + 1) text += kPrompt;
      text += lines[i] + "\r\n";
    }
    return text + kPrompt;
  };
  const struct {
    int rows, columns;
    std::vector<int> breaks;
  } cases[] = {
      {25, 80, {}},  // 24 rows of text: the whole report; its @PAUSE@ prompts
      {43, 132, {}},
      // 23 rows: a screenful's prompt before the last empty line, and the
      // @PAUSE@ after it asks for no second key on the same screen.
      {24, 80, {24}},
      {20, 60, {18}},  // 19 rows; a line of 80 takes two
      {12, 40, {11, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.columns << "x" << c.rows);
    const PagedRun run =
        pageThrough(c.rows, c.columns, {"TERM=xterm", "LANG=C.UTF-8", "LC_ALL", "NO_COLOR"},
                    {dir.file("QUEUE.LST")});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    std::string expected = paged(c.breaks);
    if (c.rows == 24) expected.resize(expected.size() - kPrompt.size());
    EXPECT_EQ(run.output, expected);
  }
}

TEST(ZarnViewTerminal, EverySignalAtThePromptGivesTheTerminalBack) {
  struct {
    const char* behaviour;
    // Ctrl-C is written as a key, so it works only while the terminal still turns that byte into a
    // signal at the prompt. The other two signals go straight to the process.
    std::function<void(int, pid_t)> atPrompt;
    int signal;
  } cases[] = {
      {"Ctrl-C typed", [](int master, pid_t) { ASSERT_EQ(::write(master, "\x03", 1), 1); }, SIGINT},
      {"SIGTERM", [](int, pid_t child) { ::kill(child, SIGTERM); }, SIGTERM},
      {"SIGHUP", [](int, pid_t child) { ::kill(child, SIGHUP); }, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TempDir dir;
    writeFile(dir.file("Q.LST"), "@X1Fab@PAUSE@never shown\r\n");
    PtyRun run = runViewOnTerminal({dir.file("Q.LST")}, {"TERM=xterm"}, c.atPrompt);
    ASSERT_TRUE(run.promptSeen) << run.output;
    // The program must end by the signal itself and not by an exit code of its own, so that
    // whoever started it can tell it was interrupted.
    EXPECT_EQ(run.signal, c.signal);
    EXPECT_EQ(run.localModesAfter & (ICANON | ECHO), tcflag_t{ICANON | ECHO});
    // Colours reset and the prompt's line ended.
    EXPECT_EQ(run.output, "\x1b[97;44mab\x1b[0m(more)\x1b[0m\r\n");
  }
}

TEST(ZarnViewTerminal, WithoutAKeyboardOrWithNoColorItNeitherWaitsNorColours) {
  TempDir dir;
  writeFile(dir.file("Q.LST"), "@CLS@@X0Eab@PAUSE@c\r\n");
  // The last argument gives it /dev/null as input. The screen is still cleared and coloured, since
  // those depend on the output, but nobody could answer a prompt.
  PtyRun noKeyboard = runViewOnTerminal({dir.file("Q.LST")}, {"TERM=xterm"}, {}, true);
  EXPECT_FALSE(noKeyboard.promptSeen);
  EXPECT_EQ(noKeyboard.exitCode, 0);
  EXPECT_EQ(noKeyboard.output, "\x1b[H\x1b[2J\x1b[93;40mabc\x1b[0m\r\n");

  // NO_COLOR takes away the colours alone; the clearing sequence stays.
  PtyRun noColour = runViewOnTerminal({dir.file("Q.LST")}, {"TERM=xterm", "NO_COLOR=1"}, {}, true);
  EXPECT_EQ(noColour.exitCode, 0);
  EXPECT_EQ(noColour.output, "\x1b[H\x1b[2Jabc\r\n");

  // A dumb terminal gets neither clearing nor colours. No rule is drawn either, because @CLS@
  // comes before anything is shown.
  PtyRun dumb = runViewOnTerminal({dir.file("Q.LST")}, {"TERM=dumb"}, {}, true);
  EXPECT_EQ(dumb.exitCode, 0);
  EXPECT_EQ(dumb.output, "abc\r\n");
}

// The terminal's description decides clearing and colours, the locale the
// glyphs: UTF-8 in a UTF-8 locale, ASCII stand-ins otherwise.
TEST(ZarnViewTerminal, FollowsTheTerminalsDescriptionAndTheLocalesCharacterSet) {
  TempDir dir;
  // A horizontal and a vertical line, a block, a space, e acute, a heart
  // (no ASCII stand-in).
  writeFile(dir.file("Q.LST"), "@CLS@@X1F\xc4\xb3\xdb \x82\x03\r\n");
  const std::string utf8 = "\u2500\u2502\u2588 \u00e9\u2665";
  const std::string ascii = "-|# e?";
  const struct {
    // A name without '=' is unset in the child. LC_ALL outranks LC_CTYPE, which outranks LANG, so
    // both are removed where LANG is to decide, and one row sets LC_ALL=C to show that it beats a
    // UTF-8 LANG. The vt100 row clears but has no colours.
    std::vector<std::string> environment;
    std::string output;
  } cases[] = {
      {{"TERM=xterm-256color", "LANG=C.UTF-8", "LC_ALL", "LC_CTYPE"},
       "\x1b[H\x1b[2J\x1b[97;44m" + utf8 + "\x1b[0m\r\n"},
      {{"TERM=xterm-256color", "LANG=C", "LC_ALL", "LC_CTYPE"},
       "\x1b[H\x1b[2J\x1b[97;44m" + ascii + "\x1b[0m\r\n"},
      {{"TERM=xterm-256color", "LANG=C.UTF-8", "LC_ALL=C", "LC_CTYPE"},
       "\x1b[H\x1b[2J\x1b[97;44m" + ascii + "\x1b[0m\r\n"},
      {{"TERM=vt100", "LANG=C", "LC_ALL", "LC_CTYPE"}, "\x1b[H\x1b[2J" + ascii + "\r\n"},
      {{"TERM=dumb", "LANG=C.UTF-8", "LC_ALL", "LC_CTYPE"}, utf8 + "\r\n"},
      {{"TERM", "LANG=C", "LC_ALL", "LC_CTYPE"}, ascii + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment));
    PtyRun run = runViewOnTerminal({dir.file("Q.LST")}, c.environment, {}, true);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, c.output);
  }
}

// Letters a Latin-1 locale has, a pound sign, box and block glyphs it
// lacks and a heart that has no stand-in, on blue, after a clear.
const std::string kLocaleSample =
    "@CLS@@X1FCaf\x82 r\x82sum\x82 \x9c"
    "5 \xe1"
    "eta \xc9\xcd\xbb\xb3\xdb\x03\r\n";
const std::string kUtf8Sample =
    "Caf\u00e9 r\u00e9sum\u00e9 \u00a35 \u00dfeta \u2554\u2550\u2557\u2502\u2588\u2665";
const std::string kLatin1Sample =
    "Caf\xe9 r\xe9sum\xe9 \xa3"
    "5 \xdf"
    "eta +=+|#?";
const std::string kAsciiSample = "Cafe resume L5 Beta +=+|#?";

// zarn-view on kLocaleSample in the locale `environment` sets, with
// `options`: on a terminal of each TERM a sysop meets (cleared and coloured
// as its description allows) and into a pipe, always `glyphs`.
void expectGlyphsEverywhere(const std::vector<std::string>& environment,
                            const std::vector<std::string>& options, const std::string& glyphs) {
  TempDir dir;
  writeFile(dir.file("Q.LST"), kLocaleSample);
  std::vector<std::string> args = options;
  args.push_back(dir.file("Q.LST"));
  const struct {
    const char* term;  // nullptr: unset
    bool clears, colours;
  } terms[] = {
      {"xterm-256color", true, true}, {"xterm", true, true},  {"screen", true, true},
      {"linux", true, true},          {"vt100", true, false}, {"dumb", false, false},
      {nullptr, false, false},
  };
  for (const auto& t : terms) {
    SCOPED_TRACE(t.term ? t.term : "TERM unset");
    std::vector<std::string> settings = environment;
    settings.emplace_back(t.term ? std::string("TERM=") + t.term : "TERM");
    PtyRun run = runViewOnTerminal(args, settings, {}, true);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, std::string(t.clears ? "\x1b[H\x1b[2J" : "") +
                              (t.colours ? "\x1b[97;44m" : "") + glyphs +
                              (t.colours ? "\x1b[0m" : "") + "\r\n");
  }
  SCOPED_TRACE("into a pipe");
  std::vector<std::string> argv = {ZARN_VIEW_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> settings = environment;
  settings.emplace_back("TERM=xterm");
  const RunResult piped = runProgram(argv, dir.path(), settings);
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.out, glyphs + "\n");
}

TEST(ZarnViewLocale, WritesTheLocalesCharacterSetOnATerminalAndIntoAPipe) {
  const struct {
    const char* behaviour;
    std::vector<std::string> environment;
    std::vector<std::string> options;
    const std::string& glyphs;
  } cases[] = {
      {"UTF-8", {"LANG=C.UTF-8", "LC_ALL", "LC_CTYPE", "LOCPATH"}, {}, kUtf8Sample},
      {"C: ASCII, stand-ins for every other glyph",
       {"LANG=C", "LC_ALL", "LC_CTYPE", "LOCPATH"},
       {},
       kAsciiSample},
      {"LC_ALL first", {"LANG=C.UTF-8", "LC_ALL=C", "LC_CTYPE", "LOCPATH"}, {}, kAsciiSample},
      {"a Latin-1 locale that is not installed counts by its name",
       {"LANG=xx_YY.ISO-8859-1", "LC_ALL", "LC_CTYPE", "LOCPATH"},
       {},
       kLatin1Sample},
      {"--utf8 whatever the locale",
       {"LANG=C", "LC_ALL", "LC_CTYPE", "LOCPATH"},
       {"--utf8"},
       kUtf8Sample},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    expectGlyphsEverywhere(c.environment, c.options, c.glyphs);
  }
}

TEST(ZarnViewLocale, InALatin1LocaleShowsTheLettersItHasAsThemselves) {
  // A Latin-1 locale of the test's own (LOCPATH), made by localedef.
  const TestLocale& latin1 = latin1Locale();
  if (latin1.environment.empty()) GTEST_SKIP() << "no Latin-1 locale: " << latin1.unavailable;
  expectGlyphsEverywhere(latin1.environment, {}, kLatin1Sample);
  // --utf8 over it, and LC_CTYPE over LANG.
  expectGlyphsEverywhere(latin1.environment, {"--utf8"}, kUtf8Sample);
  std::vector<std::string> byCtype;
  for (const std::string& setting : latin1.environment) {
    if (setting.starts_with("LOCPATH=")) byCtype.push_back(setting);
  }
  byCtype.insert(byCtype.end(), {"LANG=C", "LC_ALL", "LC_CTYPE=en_US.ISO-8859-1"});
  expectGlyphsEverywhere(byCtype, {}, kLatin1Sample);
}

// Ctrl-Z at "(more)": the terminal back in line mode with echo while
// stopped, and after fg the prompt's modes again and the prompt written
// again on the shell's line; the key then goes on without being echoed.
TEST(ZarnViewTerminal, CtrlZAtThePromptGivesTheTerminalBackAndFgTakesItAgain) {
#ifdef ZARN_THREAD_SANITIZER
  // zarn-view waits for the key in read(2), and ThreadSanitizer's runtime
  // holds back a signal that arrives during read(2) until the read returns:
  // the Ctrl-Z would stop zarn-view only after the key it waits for.
  GTEST_SKIP() << "ThreadSanitizer delivers the Ctrl-Z only when the prompt's read returns";
#endif
  TempDir dir;
  writeFile(dir.file("Q.LST"), "@X1Fab@PAUSE@cd\r\n");
  const std::string file = dir.file("Q.LST");
  PtyJob job(25, 80, {"TERM=xterm", "LANG=C.UTF-8", "LC_ALL", "NO_COLOR"}, [&file] {
    ::execl(ZARN_VIEW_EXE, ZARN_VIEW_EXE, file.c_str(), static_cast<char*>(nullptr));
  });
  // The modes before the program changed them, to be compared after the stop and again at the end.
  const struct termios initial = job.initialModes();
  ASSERT_TRUE(job.waitForOutput(std::string(kMorePrompt))) << job.output();
  EXPECT_EQ(job.modes().c_lflag & (ICANON | ECHO), 0u);
  // The byte of Ctrl-Z, which the terminal turns into the stop signal for the job in the
  // foreground.
  job.type("\x1a");
  ASSERT_TRUE(job.waitForStop()) << job.output();
  // Given back as at an exit: modes, colours, the prompt's line ended
  // (then the shell's own line).
  EXPECT_EQ(job.modes().c_lflag, initial.c_lflag);
  // Cut at "[1]+", where the shell's notice of the stopped job begins, so only what came before it
  // is compared.
  EXPECT_EQ(job.output().substr(0, job.output().find("[1]+")),
            "\x1b[97;44mab\x1b[0m(more)\x1b[0m\r\n\r\n");
  // Marks where the output stood at the stop. The first prompt lies before this place, so the wait
  // below can be met only by a prompt written after the job goes on.
  const std::size_t stopped = job.output().size();
  job.continueJob();
  ASSERT_TRUE(job.waitForOutput(std::string(kMorePrompt), stopped)) << job.output();
  EXPECT_EQ(job.modes().c_lflag & (ICANON | ECHO), 0u);
  job.type("k");
  const int status = job.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Prompt, erase and the rest in its colour, with no "k" between: the key was read without echo
  // again after the stop.
  EXPECT_EQ(job.output().substr(stopped),
            std::string(kMorePrompt) + std::string(kMoreErase) + "\x1b[97;44mcd\x1b[0m\r\n");
  EXPECT_EQ(job.modes().c_lflag, initial.c_lflag);
}

}  // namespace
}  // namespace zarn::test
