// The command line of both programs: what is taken, what is refused before
// anything starts, and what --help and --version answer.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/build_version.h"
#include "core/process_globals.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

namespace {

// Program name and -d description that usage_text builds the help from, as the checks on the usage
// and -d lines show.
constexpr ProgramUsage kUsage{"velmora", "process directory"};

// Snapshot of what one parse left behind: the verdict, the three globals, the refusal reason and
// standard output.
struct Parsed {
  CommandLine result;
  int index, count;
  std::string subdir, reason, out;
};

// Pins the globals to 0, 0 and "velmoraproc" for this call, so every case starts from the defaults
// the empty command line reports; argv[0] is prepended as main would receive it.
Parsed parse(std::vector<std::string> args) {
  ScopedOverride index(g_front_seg_index, 0);
  ScopedOverride count(g_front_seg_num, 0);
  ScopedOverride dir(subdir, std::string("velmoraproc"));
  args.insert(args.begin(), "velmora");
  std::vector<char*> argv;
  // Each pointer points into an element of args, which lives until the call returns; the
  // terminating null mirrors a real argv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  FakeConsoleSink console;
  std::string reason;
  const CommandLine r = parse_param(static_cast<int>(args.size()), argv.data(), &reason);
  // Parsing never writes the error stream itself; a refusal comes back through reason.
  EXPECT_EQ(console.err(), "");
  // The globals are read while building the return value, before the overrides go out of scope.
  return Parsed{r, g_front_seg_index, g_front_seg_num, subdir, reason, console.out()};
}

// Bracketing each argument keeps empty or spaced arguments visible in failure messages.
std::string label(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// Joined and separate values parse alike, -D acts as -d, a later -s replaces an earlier one and
// "+3_4" reads as 3 and 4; "-1_3" passes here because the parser checks only its form.
TEST(CommandLine, OptionsJoinedOrSeparateAndTheLastWins) {
  const struct {
    std::vector<std::string> args;
    int index, count;
    std::string subdir;
  } cases[] = {
      {{"-s", "2_3", "-d", "cfg"}, 2, 3, "cfg"},
      {{"-s2_3", "-dcfg"}, 2, 3, "cfg"},
      {{"-Dother", "-s1_2", "-s", "+3_4"}, 3, 4, "other"},
      {{"-s", "-1_3"}, -1, 3, "velmoraproc"},  // well-formed; the settings step refuses the pair
      {{}, 0, 0, "velmoraproc"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.result, CommandLine::kRun) << label(c.args) << " " << p.reason;
    EXPECT_EQ(p.index, c.index) << label(c.args);
    EXPECT_EQ(p.count, c.count) << label(c.args);
    EXPECT_EQ(p.subdir, c.subdir) << label(c.args);
    // A successful parse echoes the three settings on standard output in this fixed layout.
    EXPECT_EQ(p.out, "g_front_seg_index: " + std::to_string(c.index) + "\ng_front_seg_num  : " +
                         std::to_string(c.count) + "\nsubdir           : " + c.subdir + "\n")
        << label(c.args);
  }
}

// Each of these used to start a full process 0_0 serving every terminal.
TEST(CommandLine, MalformedValuesUnknownOptionsAndStrayArgumentsAreRefused) {
  // Refusals cover a non-numeric or half-missing pair, an index too large for int, an option taken
  // as -s's value, a -d value that is a path or "..", unknown options including long forms, and a
  // stray argument.
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"-s", "x"}, "Invalid -s format: \"x\" (expected <index>_<count>, e.g. 1_3)"},
      {{"-s", "x_3"}, "Invalid -s format: \"x_3\" (expected <index>_<count>, e.g. 1_3)"},
      {{"-s", "2x_3"}, "Invalid -s format: \"2x_3\" (expected <index>_<count>, e.g. 1_3)"},
      {{"-s", "23"}, "Invalid -s format: \"23\" (expected <index>_<count>, e.g. 1_3)"},
      {{"-s", "1_"}, "Invalid -s format: \"1_\" (expected <index>_<count>, e.g. 1_3)"},
      {{"-s", "99999999999_1"}, "Invalid -s format: \"99999999999_1\" (expected <index>_<count>, e.g. 1_3)"},
      {{"-s", "-d", "cfg"}, "Invalid -s format: \"-d\" (expected <index>_<count>, e.g. 1_3)"},
      {{"-s"}, "-s needs a value <index>_<count>"},
      {{"-d"}, "-d needs a directory name"},
      {{"-d", "../elsewhere"}, "-d \"../elsewhere\" is not a single directory name"},
      {{"-D.."}, "-d \"..\" is not a single directory name"},
      {{"-x"}, "unknown option \"-x\""},
      {{"--index=1"}, "unknown option \"--index=1\""},
      {{"-s1_2", "extra"}, "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.result, CommandLine::kRefused) << label(c.args);
    EXPECT_EQ(p.reason, c.reason) << label(c.args);
    // A refused line prints nothing on standard output.
    EXPECT_EQ(p.out, "") << label(c.args);
  }
}

// answer_command_line returns 0 for --help and --version, even after an ordinary option, and 2 for
// an unknown one, which goes to the error stream as the program name, the reason and then the
// usage.
TEST(CommandLine, HelpAndVersionAnswerOnStandardOutputAndEndWithZero) {
  ScopedOverride index(g_front_seg_index, 0);
  ScopedOverride count(g_front_seg_num, 0);
  const auto answer = [](std::string arg, std::string& out, std::string& err) {
    std::string a0 = "velmora";
    std::string a1 = "-s1_2";
    // Three arguments plus the terminating null; arg is a by-value copy, so its data outlives the
    // call.
    char* argv[] = {a0.data(), a1.data(), arg.data(), nullptr};
    FakeConsoleSink console;
    const int status = answer_command_line(3, argv, kUsage);
    out = console.out();
    err = console.err();
    return status;
  };
  std::string out, err;
  EXPECT_EQ(answer("--help", out, err), 0);
  EXPECT_EQ(out, usage_text(kUsage));
  EXPECT_NE(out.find("usage: velmora [-s <index>_<count>] [-d <dir>]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  -d <dir>, -D <dir>  process directory\n"), std::string::npos) << out;
  EXPECT_EQ(err, "");

  EXPECT_EQ(answer("--version", out, err), 0);
  // The version answer is the program name, then build_version(), which includes a " (commit "
  // part, then a newline.
  EXPECT_EQ(out, "velmora " + std::string(build_version()) + "\n");
  EXPECT_NE(out.find(" (commit "), std::string::npos) << out;
  EXPECT_EQ(err, "");

  EXPECT_EQ(answer("-q", out, err), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "velmora: unknown option \"-q\"\n" + usage_text(kUsage));
}

}  // namespace
