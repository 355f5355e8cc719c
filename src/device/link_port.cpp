// The idle link port (see link_port.h).
#include "device/link_port.h"

#include "core/clock.h"

namespace {

// Only the clock works here; send and restart discard their job, whatever the device id.
class IdlePort final : public LinkPort {
 public:
  std::uint64_t now_ms() const override { return process_clock().monotonic_ms(); }
  void send(const std::string&, std::vector<unsigned char>) override {}
  void restart(const std::string&) override {}
};

}  // namespace

// One instance, built on first use and kept for the life of the process.
LinkPort& idle_link_port() {
  static IdlePort port;
  return port;
}
