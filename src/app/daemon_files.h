// What velmora leaves in its installation root once it has detached: a pid
// file for a service manager, and its console output in files of bounded
// size instead of whatever the starting shell had open.
//
//   <root>/run/velmora-<index>_<count>.pid
//   <root>/<subdir>/processNo<index>/log/console.out   standard output
//   <root>/<subdir>/processNo<index>/log/console.err   standard error
//
// Each start of the process begins new console files, the previous start's
// renamed to "<name>.1"; a file that grows past kConsoleFileLimit is renamed
// the same way (replacing the older one) and started anew. So a process
// never keeps more than twice that much per stream.
#pragma once

#include <cstddef>
#include <string>

inline constexpr std::size_t kConsoleFileLimit = 8u << 20;

// Writes the daemon's pid into <root>/run/velmora-<index>_<count>.pid
// (creating run/). A failure is a line on standard error; the process goes
// on without the file.
void write_pid_file(const std::string& root, int index, int count);

// Removes the pid file this process wrote (nothing when it wrote none): the
// last step of the orderly stop, so no stale file names a pid.
void release_pid_file();

// Says on the inherited standard output where the console goes on, then
// points standard output and error at the two console files of the
// process's log directory. When a file cannot be opened, says why on the
// inherited standard error and leaves both streams as they are.
void redirect_console_to_files(const std::string& log_dir);

// Starts a console file anew when it has passed the limit (see above);
// does nothing before redirect_console_to_files. Called by the console's
// flushing thread right after it has flushed.
void rotate_console_files();
