// zarn-view --html: the page of a table of display-code cases as golden
// HTML, the same cells as the terminal's text, every byte escaped whatever
// the file holds, and the built program writing the page to standard output
// or replacing a file only with a complete page.
#include "htmlview.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"
#include "view.h"

namespace zarn::test {
namespace {

// Appends the whole string n times, so a unit of several bytes works too: repeat("\r\n", 25) gives
// 25 empty lines. An n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What the page holds between <body> and </body>.
std::string bodyOf(const std::string& page) {
  // The line ends belong to the markers, so the body starts at the first screen's own tag and
  // stops after the last line end before the closing tag.
  const std::string open = "<body>\n", close = "</body>\n";
  const std::size_t from = page.find(open);
  const std::size_t to = page.rfind(close);
  // Checked before the subtraction below, which is unsigned and would wrap. The text returned
  // matches no expected body, so a page without one fails with a readable difference.
  if (from == std::string::npos || to == std::string::npos || to < from) return "(no body)";
  return page.substr(from + open.size(), to - from - open.size());
}

// The form of a screen whose background no code has set; one cleared in a colour carries a second
// class such as "b1". The line end after the tag is dropped by an HTML parser, so a file's own
// first empty line must appear as a second one.
const std::string kScreen = "<pre class=\"screen\">\n";
// The line end stands outside the element and is no part of the screen's text. A body therefore
// shows "a" + kEnd where a clear cut the line, and "a\n" + kEnd where the line was ended.
const std::string kEnd = "</pre>\n";
const std::string kPause = "<span class=\"pause\">(more)</span>";

// The expected bodies are written out by hand from the few constants above and compared byte for
// byte, so a change of markup that looks the same in a browser still fails here.
TEST(HtmlPage, GivesTheGoldenBodyOfEveryCase) {
  struct {
    const char* behaviour;
    // A std::string rather than a char pointer, because a file may hold NUL: the code page case
    // passes its length, 9, and so keeps the bytes after the NUL.
    std::string input;
    std::string body;
  } cases[] = {
      {"text before any colour code is in the screen's own colours, in no span", "Hello\r\nWorld",
       kScreen + "Hello\nWorld\n" + kEnd},
      {"a first empty line stays (the line end after <pre> is the parser's)", "\r\na\r\n",
       kScreen + "\na\n" + kEnd},
      {"one span per run of one attribute on one line; codes take no column",
       "@X1EHi@X1E!@X0Cthere\r\n",
       kScreen + "<span class=\"b1 fE\">Hi!</span><span class=\"b0 fC\">there</span>\n" + kEnd},
      {"a run ends at the line end and starts again on the next line", "@X70ab\r\ncd",
       kScreen + "<span class=\"b7 f0\">ab</span>\n<span class=\"b7 f0\">cd</span>\n" + kEnd},
      {"the blink bit is left out", "@XF1x", kScreen + "<span class=\"b7 f1\">x</span>\n" + kEnd},
      {"every character that could be markup is a reference", "<script>&\"'</script>",
       kScreen + "&lt;script&gt;&amp;&quot;&#39;&lt;/script&gt;\n" + kEnd},
      {"code page 437 glyphs, control bytes as the PC draws them, NUL a space",
       std::string("\xc9\xcd\xbb\xdb\x01\x1b\x00\x7f\x82", 9),
       kScreen + "\u2554\u2550\u2557\u2588\u263a\u2190 \u2302\u00e9\n" + kEnd},
      {"a line of 81 columns wraps at 80", repeat("x", 81),
       kScreen + repeat("x", 80) + "\nx\n" + kEnd},
      {"a tab goes to the next multiple of 8", "a\tb", kScreen + "a       b\n" + kEnd},
      {"codes cut by the end of the file show as they stand", "@X1", kScreen + "@X1\n" + kEnd},
      {"@CLS@ before anything sets the first screen's background", "@X1F@CLS@a",
       "<pre class=\"screen b1\">\n<span class=\"b1 fF\">a</span>\n" + kEnd},
      {"@CLS@ later starts a new screen in the colours set", "a@X4E@CLS@b",
       kScreen + "a" + kEnd + "<pre class=\"screen b4\">\n<span class=\"b4 fE\">b</span>\n" + kEnd},
      {"a file ending in @CLS@ ends with an empty cleared screen", "a\r\n@CLS@",
       kScreen + "a\n" + kEnd + kScreen + kEnd},
      {"@PAUSE@ at a line start is a marker between the lines", "a\r\n@PAUSE@b",
       kScreen + "a\n" + kPause + "b\n" + kEnd},
      {"@PAUSE@ inside a line is marked where the line ends", "a@PAUSE@b\r\nc",
       kScreen + "ab\n" + kPause + "c\n" + kEnd},
      {"@PAUSE@ at the very end marks nothing: no page ends in an empty (more)", "a@PAUSE@",
       kScreen + "a\n" + kEnd},
      {"nor one followed by empty lines alone, which stay", "a\r\n@PAUSE@\r\n\r\n",
       kScreen + "a\n\n\n" + kEnd},
      {"one followed by empty lines and text stands before the empty lines",
       "a\r\n@PAUSE@\r\n\r\nb", kScreen + "a\n" + kPause + "\n\nb\n" + kEnd},
      {"one before a new screen ends the screen it is on", "a\r\n@PAUSE@\r\n@CLS@b",
       kScreen + "a\n" + kPause + "\n" + kEnd + kScreen + "b\n" + kEnd},
      {"the configured report's closing pause", "@CLS@\r\nQueue List\r\n\r\n\r\n@PAUSE@",
       kScreen + "\nQueue List\n\n\n" + kEnd},
      {"an empty file is one empty screen", "", kScreen + kEnd},
  };
  // The title "T" has no effect on the result, since bodyOf cuts the head away; titles have their
  // own tests below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(bodyOf(renderHtmlPage(c.input, "T")), c.body);
  }
}

// The title is read from the start of the file alone, with codes, frames and surplus spaces
// removed. An empty result means that no title line was found, and the caller has to name the page
// some other way.
TEST(HtmlPage, TakesItsTitleFromTheFilesOwnTitleLine) {
  // The 34 spaces stand for the report's indentation. No expected title holds them, so they must
  // be trimmed.
  const std::string heading = "@X0F" + std::string(34, ' ') + "Queue List\r\n";
  const struct {
    const char* behaviour;
    std::string start;
    std::string title;
  } cases[] = {
      {"the configured Queue List: heading, \"for\" and the board's title",
       "@CLS@\r\n" + heading + "@X0E" + std::string(38, ' ') + "for\r\n@X0B" +
           std::string(32, ' ') + "Demo Board BBS\r\n\r\n Conf #     Conference\r\n",
       "Queue List for Demo Board BBS"},
      {"the short form: the heading alone", heading + "\r\n Conf #     Conference\r\n",
       "Queue List"},
      {"a configuration with an empty title line",
       heading + std::string(38, ' ') + "for\r\n" + std::string(40, ' ') +
           "\r\n\r\n Conf #     Conference\r\n",
       "Queue List"},
      {"a bulletin's frame and the spaces inside the line are not the title",
       "\xc9\xcd\xcd\xbb\r\n\xba   Welcome   to   \x82tude  \xba\r\n\xc8\xcd\xcd\xbc\r\n",
       "Welcome to \u00e9tude"},
      {"colour codes inside it take no room", "@X0FQueue @X0EList", "Queue List"},
      {"a clear after a screen of art alone starts the first screen again",
       "@X1F\xdb\xdb\r\n@CLS@News", "News"},
      {"one after text ends the first screen", "Queue List\r\n@CLS@for\r\nBoard\r\n", "Queue List"},
      {"nor text below the first 25 lines", repeat("\r\n", 25) + "late", ""},
      {"nor an empty file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(displayFileTitle(c.start), c.title);
  }
}

TEST(HtmlPage, IsOneSelfContainedDocumentWithItsLanguageCharsetAndEscapedTitle) {
  const std::string page = renderHtmlPage("a", "Queue <List> & \"more\"");
  // rfind with position 0 can match only at the very start, which makes this a test for a prefix.
  // The charset stands first in the head, before the title or any other text that depends on it.
  EXPECT_EQ(
      page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n", 0), 0u);
  EXPECT_NE(page.find("<title>Queue &lt;List&gt; &amp; &quot;more&quot;</title>"),
            std::string::npos);
  // Nothing to fetch: no links, sources, imports or URLs of any kind.
  for (const char* outside : {"href", "src=", "url(", "@import", "http", "<script", "<link"}) {
    // The input "a" and the title hold none of these words, so a hit can come only from the page's
    // own markup or style sheet. "http" covers "https" as well.
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
}

// Feeds `input` in pieces of `size` bytes, as the program's reads may cut
// it anywhere.
std::string renderInPieces(const std::string& input, std::size_t size) {
  // The calls have a fixed order: beginFile, any number of feed calls, endFile, then finish once
  // for the page. The title must be the one given to renderHtmlPage, or the comparison of whole
  // pages would differ in the head.
  HtmlRenderer renderer("T");
  std::string out;
  renderer.beginFile(out);
  // The last piece may be shorter, since substr stops at the end of the input. An empty input
  // makes no feed call at all, only the opening and closing ones.
  for (std::size_t at = 0; at < input.size(); at += size) {
    renderer.feed(std::string_view(input).substr(at, size), out);
  }
  renderer.endFile(out);
  renderer.finish(out);
  return out;
}

// Random bytes mixed with whole and cut display codes, line ends and the
// characters of markup.
std::string garbage(std::uint32_t seed, std::size_t size, bool withClear) {
  // The same seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(seed);
  // 23 characters: ten digits, six letters in each case, and G, which is no hex digit. Some codes
  // built from them are therefore malformed and must show as they stand.
  const char* hex = "0123456789abcdefABCDEFG";
  // "@X" and "@PAU" are codes cut short. What follows them is random, so it may complete a code,
  // break it or begin another one.
  std::vector<std::string> pieces = {"@X", "@PAUSE@", "@PAU", "\r\n", "\r", "\t",
                                     "<",  ">",       "&",    "\"",   "'",  "@"};
  // Left out for the input whose text is compared with the terminal's, because that comparison is
  // made only where no clear occurs.
  if (withClear) pieces.insert(pieces.end(), {"@CLS@", "@CL"});
  std::string bytes;
  // Whole pieces are added until the size is reached, so the result can be a few bytes longer:
  // with one byte to go, "@PAUSE@" ends it 6 bytes over.
  while (bytes.size() < size) {
    // One draw in four is a colour code, one in four a piece from the list, and the other two a
    // single random byte.
    switch (random() % 4) {
      case 0:
        bytes += "@X";
        bytes += hex[random() % 23];
        bytes += hex[random() % 23];
        break;
      case 1:
        bytes += pieces[random() % pieces.size()];
        break;
      default:
        bytes.push_back(static_cast<char>(random() & 0xff));
    }
  }
  return bytes;
}

// The page's text as a reader copies it: tags dropped, references turned
// back into their characters, the pause markers left out, and each screen
// after the first begun by the rule the terminal's plain text draws there.
std::string textOf(const std::string& body) {
  std::string text;
  // The loop has no step of its own: each branch moves i past what it has read, and a branch that
  // did not would never end.
  for (std::size_t i = 0; i < body.size();) {
    // Tested before the general tag branch, which would drop only the two tags and leave "(more)"
    // in the text.
    if (body.compare(i, kPause.size(), kPause) == 0) {
      i += kPause.size();
    } else if (body.compare(i, 13, "<pre class=\"s") == 0) {
      // Text already collected means that this is not the first screen, so the rule goes in before
      // it.
      if (!text.empty()) text += std::string(kClearRule) + "\n";
      i = body.find(">\n", i) + 2;  // with the line end the parser drops
    } else if (body.compare(i, kEnd.size(), kEnd) == 0) {
      // Taken together with its line end, which belongs to the markup; the general tag branch
      // would leave that line end behind as an extra empty line.
      i += kEnd.size();
    } else if (body[i] == '<') {
      i = body.find('>', i) + 1;
    } else if (body[i] == '&') {
      const std::size_t end = body.find(';', i);
      const std::string name = body.substr(i, end - i + 1);
      // A reference outside these five is put into the text by name, so that the comparison fails
      // and shows which one it was.
      text += name == "&lt;"     ? "<"
              : name == "&gt;"   ? ">"
              : name == "&amp;"  ? "&"
              : name == "&quot;" ? "\""
              : name == "&#39;"  ? "'"
                                 : "(unknown reference " + name + ")";
      i = end + 1;
    } else {
      text += body[i++];
    }
  }
  return text;
}

TEST(HtmlPage, ShowsTheSameTextAsTheTerminalWhateverTheFileHolds) {
  // The grid is the terminal's: the page's text is, line for line, what
  // zarn-view writes into a pipe, for every byte and code mixed at random,
  // whole or in pieces.
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
  // The last input has clears side by side, in the middle of a line and right before a line end.
  const std::vector<std::string> inputs = {everyByte, garbage(1, 20000, false),
                                           garbage(2, 20000, true), "a\r\n@CLS@@CLS@b@CLS@\r\nc"};
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string& input = inputs[n];
    const std::string page = renderHtmlPage(input, "T");
    const std::string plain = renderDisplayFile(input, ViewSettings{}).text;
    // A clear inside a line ends its screen without a line end, as in "a</pre>", and textOf would
    // then put the rule straight behind the "a". Inputs with clears are still checked below for
    // cuts and for escaping.
    if (input.find("@CLS@") == std::string::npos) {
      EXPECT_EQ(textOf(bodyOf(page)), plain);
    }
    // Pieces of 1 byte cut every code between all its bytes, and pieces of 3 cut the four bytes of
    // a colour code at changing places. With 4096, the 20000 bytes of garbage arrive in five
    // pieces, with most codes whole.
    for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      EXPECT_EQ(renderInPieces(input, size), page) << "pieces of " << size;
    }
    // Outside the page's own tags there is no '<' or '>', and every '&'
    // starts one of the five references.
    const std::string body = bodyOf(page);
    // Walks the body once, tag by tag and character by character. A byte of the file that got
    // through unescaped would show as a tag not on the list, a lone '>' or an unknown reference.
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '<') {
        const std::size_t end = body.find('>', i);
        ASSERT_NE(end, std::string::npos);
        const std::string tag = body.substr(i, end - i + 1);
        // A colour span has exactly 20 characters, as in <span class="b1 fE">: one digit for the
        // background and one for the foreground. The length check keeps further attributes from
        // passing with the right beginning.
        ASSERT_TRUE(tag == "</pre>" || tag == "</span>" || tag == "<span class=\"pause\">" ||
                    tag.starts_with("<pre class=\"screen") ||
                    (tag.size() == 20 && tag.starts_with("<span class=\"b")))
            << tag;
        // Stops on the tag's '>', and the loop's own step then moves past it, so the check for a
        // stray '>' does not see it.
        i = end;
      } else {
        ASSERT_NE(body[i], '>') << "at " << i;
        if (body[i] == '&') {
          const std::string ref = body.substr(i, body.find(';', i) - i + 1);
          ASSERT_TRUE(ref == "&lt;" || ref == "&gt;" || ref == "&amp;" || ref == "&quot;" ||
                      ref == "&#39;")
              << ref;
        }
      }
    }
  }
}

// --- The built program.

TEST(ZarnViewHtml, WritesThePageToStandardOutputOrReplacesTheFileWhole) {
  TempDir dir;
  const std::string report = dir.file("QUEUE.LST");
  // Opens with a clear and closes with a pause, as the configured report does; neither may add a
  // screen or a marker to the page.
  writeFile(report, "@CLS@@X0FQueue List\r\n@PAUSE@");
  // Titled by its own title line.
  const std::string expected = renderHtmlPage(readFile(report), "Queue List");

  // Without -o and with "-o -" the page goes to standard output, and the two must agree byte for
  // byte.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{ZARN_VIEW_EXE, "--html", report},
        std::vector<std::string>{ZARN_VIEW_EXE, "--html", "-o", "-", report}}) {
    auto toStdout = runProgram(argv, dir.path());
    EXPECT_EQ(toStdout.exitCode, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, expected);
    EXPECT_EQ(toStdout.err, "");
    // No temporary file is left behind, and "-" was not taken as a file name.
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"QUEUE.LST"}));
  }

  const std::string page = dir.file("queue.html");
  writeFile(page, "the previous page");
  // Set outright so that the umask has no say. The mode must survive the replacement, although the
  // page is a new file made beside the old one.
  ASSERT_EQ(::chmod(page.c_str(), 0644), 0);
  auto toFile =
      runProgram({ZARN_VIEW_EXE, "--html", "-o", page, "--title", "Queue", report}, dir.path());
  EXPECT_EQ(toFile.exitCode, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(toFile.err, "");
  // The title given with --title wins over "Queue List", the file's own title line.
  EXPECT_EQ(readFile(page), renderHtmlPage(readFile(report), "Queue"));
  struct stat status {};
  ASSERT_EQ(::stat(page.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);  // the web server's reading kept
  // The temporary file has become the page, so nothing is left beside it.
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"QUEUE.LST", "queue.html"}));

  // Several files make one page, titled by the first one's title line;
  // when it has none, the title names the files.
  writeFile(dir.file("B"), "b");
  auto two = runProgram({ZARN_VIEW_EXE, "--html", report, dir.file("B")}, dir.path());
  EXPECT_EQ(two.exitCode, 0);
  EXPECT_NE(two.out.find("<title>Queue List</title>"), std::string::npos);
  // Two full blocks are art and no text, so this file gives no title. The one after it has a title
  // line, but only the first file is asked, and the names without their directories are used
  // instead.
  writeFile(dir.file("ART"), "\xdb\xdb\r\n");
  auto untitled = runProgram({ZARN_VIEW_EXE, "--html", dir.file("ART"), report}, dir.path());
  EXPECT_EQ(untitled.exitCode, 0);
  EXPECT_NE(untitled.out.find("<title>ART, QUEUE.LST</title>"), std::string::npos);
}

TEST(ZarnViewHtml, UpdatedGivesTheFilesNewestTimeInTheLocalTimeZone) {
  TempDir dir;
  const std::string older = dir.file("BULLET1"), newer = dir.file("QUEUE.LST");
  writeFile(older, "old\r\n");
  writeFile(newer, "Queue List\r\n");
  // 2026-12-22 02:00 and 03:15 UTC.
  const struct timespec times[][2] = {{{1797904800, 0}, {1797904800, 0}},
                                      {{1797909300, 0}, {1797909300, 0}}};
  // Each pair is the access time and the modification time. The newer file is given second, so a
  // program that took the first file's time would show 03:00 in the CET case instead of 04:15.
  ASSERT_EQ(::utimensat(AT_FDCWD, older.c_str(), times[0], 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, newer.c_str(), times[1], 0), 0);
  // In a TZ rule the sign counts westwards, so CET-1 is one hour ahead of UTC: 03:15 becomes
  // 04:15. Late December lies outside the summer time of March to October, hence +01:00 and not
  // +02:00.
  const struct {
    const char* zone;
    std::string line;
  } cases[] = {
      {"TZ=CET-1CEST,M3.5.0,M10.5.0/3",
       "<p class=\"updated\">Last updated <time datetime=\"2026-12-22T04:15:00+01:00\">"
       "2026-12-22 04:15 CET</time></p>\n"},
      {"TZ=UTC0",
       "<p class=\"updated\">Last updated <time datetime=\"2026-12-22T03:15:00+00:00\">"
       "2026-12-22 03:15 UTC</time></p>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    auto page =
        runProgram({ZARN_VIEW_EXE, "--html", "--updated", older, newer}, dir.path(), {c.zone});
    EXPECT_EQ(page.exitCode, 0) << page.err;
    // The line stands once, after the last screen, however many files are shown.
    EXPECT_TRUE(page.out.ends_with("</pre>\n" + c.line + "</body>\n</html>\n")) << page.out;
  }
  // Without --updated the page holds no time: the same files, the same page.
  auto plain = runProgram({ZARN_VIEW_EXE, "--html", older, newer}, dir.path());
  EXPECT_EQ(plain.out.find("updated\">"), std::string::npos);
}

// Each failure must leave everything as it was: exit code 1, nothing on standard output, one line
// naming the path and the reason, and the same directory entries as before.
TEST(ZarnViewHtml, KeepsThePreviousPageWhenThePageCannotBeMade) {
  TempDir dir;
  const std::string report = dir.file("QUEUE.LST");
  writeFile(report, "new\r\n");
  const std::string page = dir.file("queue.html");
  ::mkdir(dir.file("DIR").c_str(), 0700);
  struct {
    const char* behaviour;
    std::vector<std::string> args;
    // A file to show is named as it was given, while the page is named by its resolved path, hence
    // realPath in the cases where the page itself cannot be written.
    std::string err;
  } cases[] = {
      {"a file to show is missing",
       {"--html", "-o", page, report, dir.file("MISSING")},
       "zarn-view: " + dir.file("MISSING") + ": No such file or directory\n"},
      {"a file to show is a directory",
       {"--html", "-o", page, dir.file("DIR")},
       "zarn-view: " + dir.file("DIR") + ": is a directory\n"},
      {"the page would replace a file it shows",
       {"--html", "-o", report, report},
       "zarn-view: " + report + ": is one of the files shown; it is left as it is\n"},
      {"the page's directory does not exist",
       {"--html", "-o", dir.file("NONE/queue.html"), report},
       "zarn-view: " + realPath(dir.path()) + "/NONE/queue.html: No such file or directory\n"},
      {"the page's name is a directory",
       {"--html", "-o", dir.file("DIR"), report},
       "zarn-view: " + realPath(dir.path()) + "/DIR: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // Written anew for each case, so that damage done by one does not show up as the failure of
    // the next.
    writeFile(page, "the previous page");
    std::vector<std::string> argv = {ZARN_VIEW_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = runProgram(argv, dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(readFile(page), "the previous page");
    // Matters most for the case that names the report as its own page: writing it would destroy
    // the file being shown.
    EXPECT_EQ(readFile(report), "new\r\n");
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"QUEUE.LST", "queue.html", "DIR"}));
  }
}

TEST(ZarnViewHtml, KeepsThePreviousPageInADirectoryItMayNotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
  TempDir dir;
  // The other user must be able to enter the directory and read in it, but not create a file
  // there.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string report = dir.file("QUEUE.LST"), page = dir.file("queue.html");
  writeFile(report, "new\r\n");
  writeFile(page, "the previous page");
  ASSERT_EQ(::chmod(report.c_str(), 0644), 0);
  // A program that fell back to writing the old file in place would succeed here, and the check of
  // its contents below would show it.
  ASSERT_EQ(::chmod(page.c_str(), 0666), 0);  // the page, but not its directory, writable
  const unsigned nobody = unusedId();
  // The other user may have no way into the build directory, so the program is run from a copy
  // here; that is the third entry expected at the end.
  const std::string program = reachableCopy(ZARN_VIEW_EXE, dir.path());
  // The last argument gives up root for the program that is run and not for the test, which goes
  // on as root.
  auto result = runProgram({program, "--html", "-o", page, report}, "/", {},
                           [nobody] { return dropPrivileges(nobody, nobody); });
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "zarn-view: " + realPath(page) + ": Permission denied\n");
  EXPECT_EQ(readFile(page), "the previous page");
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"QUEUE.LST", "queue.html", "zarn-view"}));
}

// -o replaces a page whose owner and permissions the new page keeps, or
// keeps the old page: root in a user namespace that does not map the old
// page's owner cannot give it back, so the old page stays, exit 1, the
// reason named. A user other than root replaces a page it may not write,
// in a directory it may, when no reader of the old page loses it, and says
// that the page is its own now.
TEST(ZarnViewHtml, APageWhoseOwnerCannotBeKeptIsNeverReplacedSilently) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the old page must be another user's";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string report = dir.file("QUEUE.LST"), page = dir.file("queue.html");
  writeFile(report, "new\r\n");
  ASSERT_EQ(::chmod(report.c_str(), 0644), 0);
  // The second search starts above the first id, to keep the two users apart: the messages and the
  // checks of st_uid tell them from each other.
  const unsigned owner = unusedId(47400), user = unusedId(owner + 1);
  const std::string program = reachableCopy(ZARN_VIEW_EXE, dir.path());
  // In the namespace the old page's owner and group show as the overflow
  // ids, by their names where they have them.
  const struct passwd* overflowUser = ::getpwuid(65534);
  const struct group* overflowGroup = ::getgrgid(65534);
  // Either lookup gives null where the system has no such entry, and the number then stands in for
  // the name, each on its own: a user's name can be joined with a bare group number.
  const std::string overflow = std::string(overflowUser ? overflowUser->pw_name : "65534") + ":" +
                               (overflowGroup ? overflowGroup->gr_name : "65534");
  const struct {
    const char* what;
    // The mode decides whether another user may replace the page. With 0640 the old group reads it
    // and would lose that once the page belongs to the new user's group; with 0644 everybody reads
    // it whoever owns it.
    mode_t mode;
    bool asUser;  // else root in the user namespace
    int exitCode;
    std::string err;
  } cases[] = {
      {"root that cannot give the page back", 0640, false, 1,
       "zarn-view: " + realPath(page) + ": cannot give the new page its owner and group " +
           overflow +
           " (Invalid argument), so "
           "it is kept as it was\n"},
      {"another user, where the old page's readers would lose it", 0640, true, 1,
       "zarn-view: " + realPath(page) + ": the new page would belong to " + std::to_string(user) +
           ":" + std::to_string(user) + " instead of " + std::to_string(owner) + ":" +
           std::to_string(owner) +
           ", and with its permissions 0640 someone who reads the old one could not read it "
           "(Operation not permitted), so it is kept as it was\n"},
      {"another user, where all may read it", 0644, true, 0,
       "zarn-view: " + realPath(page) + ": now belongs to " + std::to_string(user) + ":" +
           std::to_string(user) + ", not to " + std::to_string(owner) + ":" +
           std::to_string(owner) +
           " as before (only root can give a file away); its permissions 0644 are kept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(page, "the previous page");
    ASSERT_EQ(::chown(page.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(page.c_str(), c.mode), 0);
    // Creating and renaming files needs write permission on the directory, not on the old page. It
    // goes to whoever runs the program, so that the page's owner is the only obstacle left.
    ASSERT_EQ(::chown(dir.path().c_str(), c.asUser ? user : 0, c.asUser ? user : 0), 0);
    auto result = runProgram(
        {program, "--html", "--title", "Queue", "-o", page, report}, "/", {},
        [&] { return c.asUser ? dropPrivileges(user, user) : enterRootOnlyUserNamespace(); });
    // 126 is what comes back when the namespace could not be entered. The cases run as another
    // user get no such excuse; there it fails the check of the exit code.
    if (!c.asUser && result.exitCode == 126) {
      GTEST_SKIP() << "no user namespace can be made here";
    }
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    struct stat status {};
    ASSERT_EQ(::stat(page.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    if (c.exitCode == 0) {
      EXPECT_EQ(readFile(page), renderHtmlPage(readFile(report), "Queue"));
      // The new page belongs to the user who made it, while its mode, checked above, is still the
      // old one.
      EXPECT_EQ(status.st_uid, user);
    } else {
      EXPECT_EQ(readFile(page), "the previous page");
      EXPECT_EQ(status.st_uid, owner);
    }
    EXPECT_EQ(entriesOf(dir.path()),
              (std::set<std::string>{"QUEUE.LST", "queue.html", "zarn-view"}));
  }
}

TEST(ZarnViewHtml, EndedByASignalWhileWritingLeavesThePreviousPageAndNoTemporaryFile) {
  TempDir dir;
  const std::string report = dir.file("BIG.LST"), page = dir.file("queue.html");
  // 32 MB of '<', each one "&lt;" on the page: long enough a run to be
  // caught while the page is written.
  writeFile(report, std::string(std::size_t{32} << 20, '<'));
  writeFile(page, "the previous page");
  // The child starts with a copy of the parent's stdio buffers, so they are emptied first and no
  // output can appear twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The page goes to a file, so standard output is only put out of the way. If the program
    // cannot be started, _exit ends the child at once, without running the test's own exit
    // handlers.
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDOUT_FILENO);
    ::execl(ZARN_VIEW_EXE, ZARN_VIEW_EXE, "--html", "-o", page.c_str(), report.c_str(), nullptr);
    ::_exit(127);
  }
  // The temporary file beside the page shows that the page is being written.
  bool writing = false;
  // Waits up to 20000 times 100 microseconds, at least two seconds of sleep, and stops as soon as
  // the file is seen.
  for (int i = 0; i < 20000 && !writing; ++i) {
    // Three entries are the report, the old page and the temporary file.
    writing = entriesOf(dir.path()).size() == 3;
    if (!writing) ::usleep(100);
  }
  ::kill(child, SIGTERM);
  int status = 0;
  // A signal to the test itself may interrupt the wait; only EINTR is tried again. The child is
  // reaped before the first assertion, so a failure leaves no process behind.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(writing) << "the page was never seen being written";
  // The program must die of the signal and not exit with a code, so that its caller can see that
  // it was interrupted, and it must still have removed its temporary file.
  ASSERT_TRUE(WIFSIGNALED(status)) << "ended before the signal came; status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(readFile(page), "the previous page");
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"BIG.LST", "queue.html"}));
}

TEST(ZarnViewHtml, MakesAValidPageOfAnyFile) {
  // Debian's HTML Tidy checks the page offline; it must find nothing, not
  // even a warning.
  const std::string tidy = "/usr/bin/tidy";
  if (::access(tidy.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "tidy is not installed (Debian: apt-get install tidy); pages not validated";
  }
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
  std::string random;
  std::mt19937 generator(24);
  for (int i = 0; i < (1 << 20); ++i) random.push_back(static_cast<char>(generator() & 0xff));
  struct {
    const char* behaviour;
    // The NUL case gives its length, 11, since a plain literal would end after the "a". The line
    // of a megabyte is 1048576 columns and wraps at 80 into 13108 lines.
    std::string bytes;
  } cases[] = {
      {"a megabyte of random bytes", random},
      {"a line of a megabyte without a line end", "@X1F" + std::string(1 << 20, 'x')},
      {"a colour code cut by the end of the file", "abc\r\n@X1"},
      {"NUL bytes, also inside a code", std::string("a\0b\0\0@X0\0E\0", 11)},
      {"every byte", everyByte},
      {"every code and markup characters mixed", garbage(3, 200000, true)},
      {"an empty file", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    writeFile(dir.file("FILE"), c.bytes);
    auto view = runProgram({ZARN_VIEW_EXE, "--html", "-o", dir.file("page.html"), dir.file("FILE")},
                           dir.path());
    // Ends the test at once, because tidy would otherwise check the page left by the case before.
    ASSERT_EQ(view.exitCode, 0) << view.err;
    auto check = runProgram({tidy, "-errors", "-quiet", dir.file("page.html")}, dir.path());
    // Tidy exits with 1 for warnings and 2 for errors, so 0 means neither; the empty output below
    // confirms it.
    EXPECT_EQ(check.exitCode, 0);
    EXPECT_EQ(check.out + check.err, "");
  }
}

TEST(ZarnViewHtml, NamesStandardOutputWhenItCannotBeWritten) {
  TempDir dir;
  writeFile(dir.file("A.TXT"), "a");
  // The shell is there for the redirection: each write to /dev/full fails with "No space left on
  // device". The page is short and may sit in a buffer until the end, so a failure of the last
  // flush has to be reported too.
  auto result = runProgram(
      {"/bin/sh", "-c", std::string(ZARN_VIEW_EXE) + " --html A.TXT >/dev/full"}, dir.path());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "zarn-view: standard output: No space left on device\n");
}

TEST(ZarnViewHtml, UsageErrorsExitTwoAndWriteNothing) {
  TempDir dir;
  const std::string file = dir.file("A.TXT");
  writeFile(file, "a");
  const std::string page = dir.file("page.html");
  struct {
    std::vector<std::string> args;
    // Only the part that differs; the program's name before it and the hint at --help after it are
    // added in the check. An option is named in its long form even where it was given as -o.
    std::string err;
  } cases[] = {
      {{"--html", "--plain", "-o", page, file}, "--html and --plain exclude each other"},
      {{"--ansi", "--html", file}, "--html and --ansi exclude each other"},
      {{"--title", "T", file}, "--title is for --html"},
      {{"-o", page, file}, "-o is for --html"},
      {{"--updated", file}, "--updated is for --html"},
      {{"--html", "-o", page}, "no file to show"},
      {{"--html", "--title=", file}, "option '--title' needs a TEXT"},
      {{"--html", "-o", page, "--output", page, file}, "option '--output' given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {ZARN_VIEW_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = runProgram(argv, dir.path());
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zarn-view: " + c.err + "; try 'zarn-view --help'\n");
    // The page named with -o is not created: the arguments are judged before any file is written.
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"A.TXT"}));
  }
}

}  // namespace
}  // namespace zarn::test
