// The disk side of the event-report cache (FRONT_PATH/dat/qvvr): how a
// cached report's file is named, how the directory is read at start, and how
// a cached report is read back.
//
// A file holds the text of one report, byte for byte what is posted, and is
// named
//     <event>.<owner>.<seq>.txt
// <event> is the report's event: terminal id, point number, the start time's
// digits and the type ("RT01-1-20240305141005110-1"; quarrin's reports name
// the point id instead of terminal and point). <owner> is the process that
// keeps the file: its subdirectory and process index, with every character
// other than a letter, a digit or '_' written as '_' ("velmoraproc_1"); each
// process posts its own files only, so several processes of one installation
// never post one report twice. <seq> is the order in which the owner made
// its reports: of two reports of one event the one with the higher number
// is the newer, whenever and in whatever order their files were written.
//
// Files named <event>.txt come from a front before owners and sequence
// numbers: the first process that reads the directory takes them over
// (renames them to its own name), with the file's modification time in
// microseconds standing for the sequence number they lack. Files of other
// owners are left alone. Temporaries of the atomic write and anything not
// ending in ".txt" are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_file.h"

struct QvvrCacheFileName {
  std::string event;
  std::string owner;      // empty: a name from before owners
  std::uint64_t seq = 0;  // 0 with an empty owner
};

// This process's owner tag (from its subdirectory and process index).
std::string qvvr_cache_owner();

// "<event>.<owner>.<seq>.txt".
std::string qvvr_cache_file_name(const std::string& event, const std::string& owner, std::uint64_t seq);

// The parts of a cache file's name; nullopt for anything that is not a
// cached report (a temporary, another extension, an empty event).
std::optional<QvvrCacheFileName> parse_qvvr_cache_file_name(std::string_view name);

// One report file of this process found in the directory.
struct QvvrCachedFile {
  QvvrCacheFileName name;
  std::string file;     // its file name in the directory
  std::int64_t size = 0;
};

struct QvvrCacheScan {
  std::vector<QvvrCachedFile> own;   // this owner's files, taken-over ones included
  std::size_t taken_over = 0;        // files from before owners, renamed to this owner
  std::size_t others = 0;            // files of other owners, left alone
  std::vector<std::string> problems; // lines for the console (a failed rename, say)
};

// Reads the directory `dir` (ending in "/"): this owner's files, after
// taking over the files from before owners. A missing directory gives an
// empty scan. Blocks for the directory's I/O: never call it under a lock.
QvvrCacheScan scan_qvvr_cache_dir(const std::string& dir, const std::string& owner);

// Writes one report's file (atomically, durable once it returns success),
// making the directory and its parent first when they are missing. A file
// name that is not a plain name is never written.
AtomicWriteResult write_qvvr_cache_file(const std::string& dir, const std::string& file, const std::string& text);

enum class QvvrCachedRead {
  Read,      // `text` holds the report
  Missing,   // the file is gone
  SetAside,  // it does not read as JSON: moved to the bad directory, never posted
};

// Reads cached report `file` of `dir`; one that does not read as JSON is
// moved to `bad_dir` with a line on the console and in the process log.
QvvrCachedRead read_qvvr_cache_file(const std::string& dir, const std::string& file, const std::string& bad_dir,
                                    std::string& text);
