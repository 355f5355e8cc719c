/*
 * Builds the path <top>/<mac>/<name> and refuses it unless both mac and name pass
 * is_safe_name_component. It then creates both directory levels and opens them as directories
 * without following symbolic links. Only after that does it hand the bytes to
 * write_file_atomically. `path` is set before any check, so the caller can report it on failure as
 * well as success; each failure logs one console line and returns false.
 */
#include "device/file_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/atomic_file.h"
#include "core/console_sink.h"
#include "core/safe_name.h"

namespace {

// An existing directory (EEXIST) is not an error. Any other failure is only logged; the directory
// opens in save_device_file then decide whether saving goes on.
void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    console_error("Failed to create directory: " + path + "\n");
}

// Owns one descriptor and closes it when the scope ends. Copying is deleted so the descriptor is
// closed once; a negative value means nothing is open.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string extract_filename(const std::string& path) {
  const std::size_t pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool save_device_file(const std::string& top, const std::string& mac, const std::string& name,
                      const std::vector<unsigned char>& bytes, std::string& path) {
  path = top + "/" + mac + "/" + name;
  if (!is_safe_name_component(mac) || !is_safe_name_component(name)) {
    console_error("Failed to save file: " + path + ", Error: unsafe directory or file name\n");
    return false;
  }
  make_dir(top);
  make_dir(top + "/" + mac);

  // O_NOFOLLOW with O_DIRECTORY makes each open fail on a symbolic link or a non-directory. The
  // mac level is opened relative to top only when top opened; otherwise it stays -1, and errno
  // from the failed top open is reported.
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd top_fd(open(top.c_str(), kDirFlags));
  Fd mac_fd(top_fd.get() >= 0 ? openat(top_fd.get(), mac.c_str(), kDirFlags) : -1);
  if (mac_fd.get() < 0) {
    console_error("Failed to save file: " + path + ", Error: " + std::strerror(errno) + "\n");
    return false;
  }
  // Whole or not at all: a crash or a full disk never leaves half a
  // waveform file for the group to take.
  const AtomicWriteResult written = write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written.ok) {
    console_error("Failed to save file: " + path + ", Error: " + written.error + "\n");
    return false;
  }
  return true;
}
