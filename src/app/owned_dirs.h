// The directories a program owns under its installation root. They are
// created at start, so a fresh root works at once (a ledger-update file can
// be written, a recall file stored). A pass that scans one of them runs
// only while it opens; while it does not (removed later, or never made),
// the pass runs at most once a minute, so its own line about the missing
// directory is not repeated every few seconds. Nothing makes it again
// behind the operator's back.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Creates FRONT_PATH/<rel> for each entry, parents included, and removes the
// temporaries a crashed atomic write left there (a line with their count).
// A directory that cannot be made gets one line on standard error and
// start-up goes on.
void create_owned_directories(const std::vector<std::string>& rels);

// `pass`, run every time while `dir()` can be opened, otherwise at most once
// a minute (by the process clock).
std::function<void()> while_directory_opens(std::function<std::string()> dir, std::function<void()> pass);

// velmora's: the device models, ledger-update files, ledger cache, the
// event report cache, the waveform backup.
std::vector<std::string> velmora_owned_directories();
