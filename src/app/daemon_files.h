// What velmora leaves in its installation root once it has detached: a pid
// file that also keeps a second process out of the same slot, and its
// console output in files of bounded size instead of whatever the starting
// shell had open.
//
//   <root>/run/velmora-<index>_<count>.pid
//   <root>/<subdir>/processNo<index>/log/console.out   standard output
//   <root>/<subdir>/processNo<index>/log/console.err   standard error
//
// A console file that grows past kConsoleFileLimit is renamed "<name>.1"
// (replacing the older one) and started anew. Each start begins new files
// and keeps the previous start's under names of their own, "<name>.prev"
// and "<name>.prev.1", so the lines that say why it ended survive this
// start's own rotation. So a process never keeps more than four times the
// limit per stream.
#pragma once

#include <cstddef>
#include <string>

inline constexpr std::size_t kConsoleFileLimit = 8u << 20;

std::string pid_file_path(const std::string& root, int index, int count);

enum class PidFileClaim { kClaimed, kRunning, kFailed };

// One process per slot (index and count) of an installation root. Opens the
// pid file (making run/ and the file when missing) and takes an advisory
// lock on it (flock) for as long as the process lives: the lock belongs to
// the open file, so the daemon forked from the claiming process holds it
// once the launcher has ended, and the system drops it when the daemon ends
// in any way. Programs the process starts do not inherit it (close-on-exec).
//   kClaimed  this process holds the slot. A file left by a process that
//             no longer runs is taken over; *line then says so, else it is
//             empty.
//   kRunning  another process holds it: *line is
//             "velmora is already running as pid N (<path>)".
//   kFailed   the file could not be made, opened or locked: *line says why.
// Nothing else is touched in the root.
PidFileClaim claim_pid_file(const std::string& root, int index, int count, std::string* line);

// The claiming process, or the daemon forked from it: writes the calling
// process's pid into the claimed file (in place: the lock is on that file,
// so it is not replaced by a renamed new one). False with *error when
// nothing is claimed or the write fails.
bool write_pid_file(std::string* error);

// At the end of an orderly stop: removes the pid file this process claimed
// (unless another file has been put at its path since) and drops the lock.
// Call once, from one thread; does nothing when nothing is claimed.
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
