// Saving a file fetched from a terminal: <top>/<MAC text>/<name> under the
// working directory ("wave" for waveform files, "download" for files the
// platform asked for). The MAC text and the name come from outside and must
// each be one safe path component; no component is followed through a
// symbolic link.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Largest file the front assembles from blocks.
inline constexpr std::size_t kMaxDownloadFileBytes = std::size_t{64} << 20;

// The text after the last '/', or the whole text.
std::string extract_filename(const std::string& path);

// Creates the directories (mode 0777) when missing and writes the bytes,
// replacing an existing file. `path` receives "<top>/<mac>/<name>". False,
// with a console line, when it could not be written.
bool save_device_file(const std::string& top, const std::string& mac, const std::string& name,
                      const std::vector<unsigned char>& bytes, std::string& path);
