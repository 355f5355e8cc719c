// The command line of both programs: the process index and count (-s), the
// process directory (-d or -D), --help and --version.
//
//   velmora -s 1_3 -d velmoraproc     velmora -s1_3 -dvelmoraproc
//
// A value follows its option as the next argument or joined to it; an
// option given twice takes its last value. Anything else is refused: an
// unknown option, a stray argument, an option without its value, a -s value
// that is not two whole numbers joined by "_", a -d value that is not one
// directory name. A refused command line starts nothing.
#pragma once

#include <string>

enum class CommandLine { kRun, kHelp, kVersion, kRefused };

// Reads argv[1..argc) into g_front_seg_index, g_front_seg_num and subdir
// (core/process_globals.h). kRun: every argument was taken; the three values
// are printed. kHelp / kVersion: the option was met (what came before it is
// read, nothing is printed). kRefused: *reason (when given) says which
// argument and why; nothing is printed. Whether the index and count go
// together is not checked here (the settings step does it).
CommandLine parse_param(int argc, char* argv[], std::string* reason = nullptr);

// How a program describes itself in its usage text.
struct ProgramUsage {
  const char* name;         // "velmora"
  const char* subdir_text;  // what -d names, with its default
};
std::string usage_text(const ProgramUsage& usage);

// The first step of each program's main: parses the command line and
// answers --help (usage on standard output), --version ("<name> <version>"
// on standard output) and a refused command line (the reason and the usage
// on standard error). Returns the status to exit with (0, or 2 when
// refused), or -1 when the program goes on.
int answer_command_line(int argc, char* argv[], const ProgramUsage& usage);
