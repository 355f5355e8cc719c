/*
 * Tests LineEditor, which turns raw terminal input, fed in blocks of bytes, into actions: Send
 * carries echo for the screen, Line carries a finished, trimmed command, and StopLogView comes
 * from a backquote. A half-typed line, the history and its cursor carry over between feeds, so
 * cases split across blocks check that carry-over. The constructor's line and history bounds are
 * set small by the cut, history and random tests to reach them.
 */
#include "shell/line_editor.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

// Lets gtest show an Action in failure messages as its kind number and quoted text instead of raw
// bytes.
void PrintTo(const LineEditor::Action& a, std::ostream* os) {
  *os << static_cast<int>(a.kind) << ":" << ::testing::PrintToString(a.text);
}

namespace {

using Kind = LineEditor::Action::Kind;
using Actions = std::vector<LineEditor::Action>;

LineEditor::Action Send(std::string s) { return {Kind::Send, std::move(s)}; }
LineEditor::Action Line(std::string s) { return {Kind::Line, std::move(s)}; }
LineEditor::Action Stop() { return {Kind::StopLogView, {}}; }

const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";
// Sent before a recalled entry: carriage return, erase to end of line, then the "> " prompt.
const std::string kRedraw = "\r\033[K> ";

// Joins the actions of each block in order; the single editor keeps its state between blocks,
// which the two-block cases rely on.
Actions feed_all(LineEditor& ed, const std::vector<std::string>& blocks) {
  Actions all;
  for (const auto& b : blocks) {
    for (auto& a : ed.feed(b)) all.push_back(std::move(a));
  }
  return all;
}

struct EditCase {
  const char* name;
  std::vector<std::string> blocks;
  Actions expected;
};

TEST(LineEditor, KeysGiveEchoAndLines) {
  // Erasing echoes backspace, space, backspace, and erasing an empty line echoes nothing. CR and
  // LF in one block end one line, but split across blocks the LF ends a second, empty line. Up
  // with no history sends nothing, while Down still redraws a bare prompt.
  const std::vector<EditCase> cases = {
      {"echo then line", {"help\r\n"}, {Send("help"), Line("help")}},
      {"backspace erases", {"he\belp\r"}, {Send("he\b \belp"), Line("help")}},
      {"DEL erases, nothing to erase on empty line", {"\x7f" "a\x7f\x7f\r"}, {Send("a\b \b"), Line("")}},
      {"blank line is an empty line", {"   \t \r\n"}, {Send("   \t "), Line("")}},
      {"trimmed", {" rt \n"}, {Send(" rt "), Line("rt")}},
      {"CR LF in one block is one line", {"a\r\nb\r\n"}, {Send("a"), Line("a"), Send("b"), Line("b")}},
      {"CR and LF in two blocks are two lines", {"a\r", "\n"}, {Send("a"), Line("a"), Line("")}},
      {"CR NUL is one line", {std::string("a\r\0b\r", 5)}, {Send("a"), Line("a"), Send("b"), Line("b")}},
      {"LF NUL, CR LF NUL", {std::string("x\n\0y\r\n\0", 7)}, {Send("x"), Line("x"), Send("y"), Line("y")}},
      {"control and high bytes skipped", {"a\x01\x02\xff\x80" "b\r"}, {Send("ab"), Line("ab")}},
      {"TAB kept", {"a\tb\r"}, {Send("a\tb"), Line("a\tb")}},
      {"backquote stops a log view, not in the line", {"a`b\r"}, {Send("a"), Stop(), Send("b"), Line("ab")}},
      {"lone ESC at block end is a character", {"a\x1b", "\r"}, {Send("a\x1b"), Line("a\x1b")}},
      {"ESC [ with another key does nothing", {"a\x1b[Cb\r"}, {Send("ab"), Line("ab")}},
      {"arrows on empty history", {kUp + kDown}, {Send(kRedraw)}},
  };
  for (const auto& c : cases) {
    LineEditor ed;
    EXPECT_EQ(feed_all(ed, c.blocks), c.expected) << c.name;
  }
}

TEST(LineEditor, HistoryWalksWithArrows) {
  LineEditor ed;
  // The repeated "rt" is stored once, and the cursor rests at the history size, one past the
  // newest entry.
  feed_all(ed, {"rt\r", "rt\r", "ud\r"});
  EXPECT_EQ(ed.commandHistory(), (std::vector<std::string>{"rt", "ud"}));
  EXPECT_EQ(ed.historyIndex(), 2);

  EXPECT_EQ(ed.feed(kUp), Actions{Send(kRedraw + "ud")});
  EXPECT_EQ(ed.feed(kUp), Actions{Send(kRedraw + "rt")});
  // Up at the oldest entry sends nothing and keeps the recalled text.
  EXPECT_EQ(ed.feed(kUp), Actions{});
  EXPECT_EQ(ed.currentCommand(), "rt");
  EXPECT_EQ(ed.feed(kDown), Actions{Send(kRedraw + "ud")});
  EXPECT_EQ(ed.feed(kDown), Actions{Send(kRedraw)});
  EXPECT_EQ(ed.currentCommand(), "");
  // Down past the end leaves the cursor where it was; a recalled line can
  // be edited and entered.
  EXPECT_EQ(feed_all(ed, {kUp, "\bx\r"}), (Actions{Send(kRedraw + "rt"), Send("\b \bx"), Line("rx")}));
  // A line of blanks adds nothing.
  feed_all(ed, {"  \r"});
  EXPECT_EQ(ed.commandHistory(), (std::vector<std::string>{"rt", "ud", "rx"}));
}

// With one entry, Down clears the line but leaves the cursor on it, so the next Up has nowhere
// older to go; entering a line puts the cursor past the newest entry again.
TEST(LineEditor, OneEntryDownAfterUpClearsThenUpWaits) {
  LineEditor ed;
  feed_all(ed, {"help\r"});
  EXPECT_EQ(ed.feed(kUp), Actions{Send(kRedraw + "help")});
  EXPECT_EQ(ed.feed(kDown), Actions{Send(kRedraw)});
  EXPECT_EQ(ed.feed(kUp), Actions{});
  feed_all(ed, {"rc\r"});
  EXPECT_EQ(ed.feed(kUp), Actions{Send(kRedraw + "rc")});
}

TEST(LineEditor, HistoryKeepsTheNewestEntries) {
  LineEditor ed(LineEditor::kMaxLine, 3);
  feed_all(ed, {"a\r", "b\r", "c\r", "d\r"});
  EXPECT_EQ(ed.commandHistory(), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(ed.historyIndex(), 3);
  EXPECT_EQ(feed_all(ed, {kUp, kUp, kUp, kUp}),
            (Actions{Send(kRedraw + "d"), Send(kRedraw + "c"), Send(kRedraw + "b")}));
}

TEST(LineEditor, LongLineIsCutOnceWithANotice) {
  LineEditor ed(8);
  const Actions got = ed.feed("0123456789ab\r");
  const std::string notice = LineEditor::cutNotice(8);
  // Only the first eight characters are kept: the notice is sent once, then the prompt and the
  // kept text are echoed again, and "89ab" is dropped.
  EXPECT_EQ(got, (Actions{Send("01234567" + notice + "> 01234567"), Line("01234567")}));
  // The next line starts fresh.
  EXPECT_EQ(ed.feed("abcdefghi"), (Actions{Send("abcdefgh" + notice + "> abcdefgh")}));
  EXPECT_EQ(ed.feed("\b"), (Actions{Send("\b \b")}));
  EXPECT_EQ(ed.feed("Z"), (Actions{Send("Z")}));
  EXPECT_EQ(ed.currentCommand(), "abcdefgZ");
}

TEST(LineEditor, DefaultBoundIsFourKiB) {
  LineEditor ed;
  ed.feed(std::string(5000, 'x'));
  EXPECT_EQ(ed.currentCommand().size(), 4096u);
}

}  // namespace

namespace {

// Random blocks (weighted towards the keys the editor knows) keep the
// editor inside its bounds.
TEST(LineEditor, RandomInputStaysWithinBounds) {
  // A fixed seed makes every run feed the same blocks.
  std::mt19937 rng(20261214);
  const std::string keys[] = {"a", "Z", " ", "\t", "\r", "\n", std::string(1, '\0'), "\b", "\x7f", "`", "\x1b",
                              "\x1b[", kUp, kDown, "\xff", "\x01"};
  // Small bounds, 64 characters and 5 entries, so random blocks reach both limits often.
  LineEditor ed(64, 5);
  for (int round = 0; round < 3000; ++round) {
    std::string block;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) block += keys[rng() % std::size(keys)];
    for (const auto& a : ed.feed(block)) {
      if (a.kind == Kind::Line) {
        ASSERT_LE(a.text.size(), 64u);
        // Every finished line is already trimmed, so trimming it again changes nothing.
        ASSERT_EQ(a.text, trim_shell_line(a.text));
      }
    }
    ASSERT_LE(ed.currentCommand().size(), 64u);
    ASSERT_LE(ed.commandHistory().size(), 5u);
    ASSERT_GE(ed.historyIndex(), -1);
    ASSERT_LE(ed.historyIndex(), static_cast<int>(ed.commandHistory().size()));
    for (const auto& h : ed.commandHistory()) ASSERT_FALSE(h.empty());
  }
}

}  // namespace
