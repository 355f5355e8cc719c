// Registry operations: lookups, request state, caches, point lookups and the
// device operations. The libuv side of a link is in link_callbacks.cpp.
#include "device/client_manager.h"

#include <algorithm>

#include "core/console_sink.h"
#include "device/frame.h"
#include "log/terminal_lines.h"

// Keeps the device registry: a map from terminal id to an owned ClientContext, guarded by one
// mutex. with_device finds a link by id or else by MAC text and runs a lambda on it under that
// mutex. add_device checks the MAC, registers a context on the set loop, and asks the plugged-in
// LinkDriver to open it outside the lock. remove_device and stop_all take links out of the map and
// mark them stopping. Those with a loop go to retire, which closes them through the driver and
// keeps them in retired_ until release_if_closed finds their handles closed. instance() returns
// one function-local static.
ClientManager& ClientManager::instance() {
  static ClientManager mgr;
  return mgr;
}

// port_ starts at the idle port, so port() has a target even before set_port is ever called.
ClientManager::ClientManager() : port_(&idle_link_port()) {}
ClientManager::~ClientManager() = default;

// Null is mapped back to the idle port so port() never dereferences null. The store is atomic, so
// readers on other threads need no registry lock.
void ClientManager::set_port(LinkPort* port) { port_.store(port != nullptr ? port : &idle_link_port()); }

void ClientManager::set_loop(uv_loop_t* loop) {
  std::lock_guard lk(mutex_);
  loop_ = loop;
}

void ClientManager::set_driver(LinkDriver* driver) {
  std::lock_guard lk(mutex_);
  driver_ = driver;
}

uv_loop_t* ClientManager::get_loop() {
  std::lock_guard lk(mutex_);
  return loop_;
}

// Caller holds mutex_. The id lookup is a hash find. The MAC fallback scans every link, so a key
// that is neither id nor MAC costs a full pass. When several links share a MAC text, the first one
// in the map's iteration order is returned.
ClientContext* ClientManager::find_locked(const std::string& key) {
  auto it = clients_.find(key);
  if (it != clients_.end()) return it->second.get();
  for (auto& [id, ctx] : clients_)
    if (ctx->device.mac == key) return ctx.get();
  return nullptr;
}

// Unlike find_locked, there is no MAC fallback: only an exact id match is returned.
ClientContext* ClientManager::find_link(const std::string& device_id) {
  std::lock_guard lk(mutex_);
  auto it = clients_.find(device_id);
  return it == clients_.end() ? nullptr : it->second.get();
}

std::size_t ClientManager::link_count() {
  std::lock_guard lk(mutex_);
  return clients_.size();
}

void ClientManager::add_device(const DeviceInfo& device) {
  // The gateway tells terminals apart by the MAC they log in with: a text
  // that is no MAC would log in as 00:00:00:00:00:00, the same for every
  // such terminal, so it gets no link.
  std::vector<unsigned char> login_mac;
  // Only whether GetMAC succeeds matters here. The check runs before the lock, so a refused device
  // never touches the registry.
  if (!GetMAC(device.mac, login_mac, 0, nullptr)) {
    console_error("[Device " + device.device_id + "] refused: its address \"" + device.mac +
                  "\" is no MAC (12 hex digits, with '-', ':' or blanks between them); no link\n");
    return;
  }
  ClientContext* ctx = nullptr;
  LinkDriver* driver = nullptr;
  {
    std::lock_guard lk(mutex_);
    // Without a loop the context cannot be bound to one, so the device is refused rather than
    // registered.
    if (loop_ == nullptr) {
      console_error("[Device " + device.device_id + "] Cannot add: event loop not set\n");
      return;
    }
    if (clients_.count(device.device_id) != 0) {
      console_error("[Device " + device.device_id + "] Already exists, skip adding\n");
      return;
    }
    // The context gets the registry's loop and this manager as its owner.
    auto owned = std::make_unique<ClientContext>(loop_, device, *this);
    ctx = owned.get();
    clients_.emplace(device.device_id, std::move(owned));
    // links_ mirrors clients_.size() for lock-free reads through links(). It is rewritten at every
    // place the map changes, always under mutex_.
    links_ = clients_.size();
    // The driver pointer is copied under the lock so that open can run after the lock is released,
    // not under mutex_.
    driver = driver_;
  }
  // ctx stays valid after unlocking because clients_ owns it, and removal also runs on the loop
  // thread, so it cannot be erased meanwhile.
  if (driver != nullptr) driver->open(*ctx);
  console_line("[Device " + device.device_id + "] Added successfully\n");
}

// The context is built with a null loop, so remove_device and stop_all free it directly instead of
// retiring it. It gets no MAC check and no driver open.
bool ClientManager::add_detached_device(const DeviceInfo& device) {
  std::lock_guard lk(mutex_);
  if (clients_.count(device.device_id) != 0) return false;
  clients_.emplace(device.device_id, std::make_unique<ClientContext>(nullptr, device, *this));
  links_ = clients_.size();
  return true;
}

void ClientManager::remove_device(const std::string& device_id) {
  std::unique_ptr<ClientContext> owned;
  {
    std::lock_guard lk(mutex_);
    auto it = clients_.find(device_id);
    if (it == clients_.end()) {
      console_error("[Device " + device_id + "] Not found, cannot remove\n");
      return;
    }
    // Ownership is moved out under the lock, so with_device can no longer find the link. The rest
    // runs without mutex_.
    owned = std::move(it->second);
    clients_.erase(it);
    links_ = clients_.size();
  }
  ClientContext* ctx = owned.get();
  // stopping must be set before retire, because release_if_closed frees only stopping links.
  ctx->stopping = true;
  // A detached link (null loop) is freed when owned goes out of scope at the end of this function.
  if (ctx->loop != nullptr) retire(std::move(owned));
  forget_terminal_lines(device_id);
  console_line("[Device " + device_id + "] Removed successfully\n");
}

void ClientManager::stop_all() {
  std::unordered_map<std::string, std::unique_ptr<ClientContext>> all;
  {
    std::lock_guard lk(mutex_);
    // The swap empties the registry in one locked step, so lookups from other threads see no
    // devices while the links close.
    all.swap(clients_);
    links_ = 0;
  }
  for (auto& [id, owned] : all) {
    ClientContext* ctx = owned.get();
    ctx->stopping = true;
    if (ctx->loop == nullptr) continue;  // detached: freed with the map
    retire(std::move(owned));
  }
}

// Order matters. The driver closes the handles first, then the link is parked in retired_, then
// release_if_closed frees it at once if every handle has already closed. Otherwise it stays in
// retired_ until a later release_if_closed call finds its handles closed.
void ClientManager::retire(std::unique_ptr<ClientContext> owned) {
  ClientContext* ctx = owned.get();
  LinkDriver* driver = nullptr;
  {
    std::lock_guard lk(mutex_);
    driver = driver_;
  }
  if (driver != nullptr) driver->close(*ctx);
  // ctx still points at the context after the move: only the unique_ptr moves, not the object.
  retired_.push_back(std::move(owned));
  release_if_closed(ctx);
}

bool ClientManager::link_counts(const std::string& key, LinkCountsSnapshot& out) {
  // The snapshot is copied under the registry mutex, so it cannot race with the link being freed.
  return with_device(key, [&](ClientContext& c) { out = c.counters.snapshot(); });
}

void ClientManager::release_if_closed(ClientContext* ctx) {
  // Both conditions are required. A live link whose handles are closed, and a stopping link with a
  // handle still open, are both left alone. A context not found in retired_ is not touched.
  if (!ctx->stopping || !ctx->all_handles_closed()) return;
  auto it = std::find_if(retired_.begin(), retired_.end(), [ctx](const auto& p) { return p.get() == ctx; });
  if (it != retired_.end()) retired_.erase(it);
}

// --- request state ---------------------------------------------------------

int ClientManager::add_action_to_device(const std::string& key, DeviceState state,
                                        const std::vector<unsigned char>& frame) {
  if (with_device(key, [&](ClientContext& c) { c.add_action(state, frame); })) return 1;
  terminal_warn(key, "[add_action_to_device] Device not found: " + key + "\n");
  return 0;
}

int ClientManager::change_device_state(const std::string& key, DeviceState state,
                                       const std::vector<unsigned char>& frame) {
  if (with_device(key, [&](ClientContext& c) { c.change_state(state, frame); })) return 1;
  terminal_warn(key, "[change_device_state] Device not found: " + key + "\n");
  return 0;
}

int ClientManager::post_message_processing(const std::string& key) {
  if (with_device(key, [](ClientContext& c) { c.post_message_processing(); })) return 1;
  terminal_warn(key, "Device not found: " + key + "\n");
  return 0;
}

bool ClientManager::retry_request(const std::string& key) {
  // Stays false for an unknown device, so a caller cannot tell that case from "retried enough",
  // and no warning is printed.
  bool sent = false;
  with_device(key, [&](ClientContext& c) { sent = c.retry_request(); });
  return sent;
}

int ClientManager::get_device_state(const std::string& key, DeviceState& state) {
  if (with_device(key, [&](ClientContext& c) { state = c.get_state(); })) return 1;
  terminal_warn(key, "[get_device_state] Device not found: " + key + "\n");
  return 0;
}

int ClientManager::clear_action_queue(const std::string& key) {
  if (with_device(key, [](ClientContext& c) { c.clear_actions(); })) return 1;
  terminal_warn(key, "[clear_action_queue] Device not found: " + key + "\n");
  return 0;
}

int ClientManager::set_cloud_status(const std::string& key, int status) {
  if (with_device(key, [&](ClientContext& c) { c.update_cloud_status(key, status); })) return 1;
  terminal_warn(key, "[set_cloud_status] Device not found: " + key + "\n");
  return 0;
}

int ClientManager::set_cloudmessage_time(const std::string& key) {
  // The clock is read through the port before the registry lock is taken, so it does not run under
  // mutex_.
  const std::uint64_t now = port().now_ms();
  if (with_device(key, [&](ClientContext& c) { c.last_message_ms = now; })) return 1;
  terminal_warn(key, "[set_cloudmessage_time] Device not found: " + key + "\n");
  return 0;
}

int ClientManager::set_versioninformation(const std::string& key, const std::string& version) {
  if (with_device(key, [&](ClientContext& c) { c.set_version(version); })) {
    terminal_say(key, "[Device " + key + "] Cloud version updated to: " + version + "\n");
    return 1;
  }
  terminal_warn(key, "[set_versioninformation] Device not found: " + key + "\n");
  return 0;
}

int ClientManager::set_real_state_count(const std::string& key, int count, int point) {
  const bool found = with_device(key, [&](ClientContext& c) {
    c.real_state_count = count;
    // point is cut to 16 bits: 65537 becomes 1. A result of 0 (from 0 or 65536) keeps the current
    // real_point, while count is always stored.
    const auto p16 = static_cast<std::uint16_t>(point);
    if (p16 != 0) c.real_point = p16;
    terminal_say(key, "[Device " + key + "] Real state params set - count: " + std::to_string(count) +
                  ", point_id: " + std::to_string(c.real_point.load()) + "\n");
  });
  if (found) return 1;
  terminal_warn(key, "[set_real_state_count] Device not found: " + key + "\n");
  return 0;
}

void ClientManager::restart_device(const std::string& key) {
  std::string id;
  // The terminal id is copied out so the restart is queued after the registry lock is released. A
  // MAC key is thus turned into the id the port expects.
  if (!with_device(key, [&](ClientContext& c) { id = c.id(); })) {
    terminal_warn(key, "[restart_device] Device not found: " + key + "\n");
    return;
  }
  terminal_say(key, "[restart_device] Restarting device: " + key + "\n");
  port().restart(id);
}

// --- caches --------------------------------------------------------------

bool ClientManager::add_stat_packet_to_device(const std::string& key, std::vector<unsigned char> frame, int seq,
                                              int total) {
  bool complete = false;
  // An unknown device also yields false, the same as an incomplete set, but it also prints a
  // warning.
  if (with_device(key, [&](ClientContext& c) { complete = c.add_stat_packet(std::move(frame), seq, total); }))
    return complete;
  terminal_warn(key, "[add_stat_packet_to_device] Device not found: " + key + "\n");
  return false;
}

std::vector<ClientContext::StatPacket> ClientManager::get_and_clear_stat_packets(const std::string& key) {
  std::vector<ClientContext::StatPacket> out;
  if (!with_device(key, [&](ClientContext& c) { out = c.take_stat_packets(); }))
    terminal_warn(key, "[get_and_clear_stat_packets] Device not found: " + key + "\n");
  return out;
}

int ClientManager::clear_stat_cache(const std::string& key) {
  if (with_device(key, [](ClientContext& c) { c.clear_stat_cache(); })) return 1;
  terminal_warn(key, "[clear_stat_cache] Device not found: " + key + "\n");
  return 0;
}

bool ClientManager::add_float_data_to_device(const std::string& key, std::uint16_t cpu_no, int part,
                                             std::unique_ptr<tagPqData_Float> record) {
  bool complete = false;
  // Unlike the stat path, an unknown device gives false with no warning.
  with_device(key, [&](ClientContext& c) { complete = c.add_float_data(cpu_no, part, std::move(record)); });
  return complete;
}

ClientContext::StatParts ClientManager::get_and_clear_float_data(const std::string& key, std::uint16_t cpu_no) {
  ClientContext::StatParts out;
  with_device(key, [&](ClientContext& c) { out = c.take_float_data(cpu_no); });
  return out;
}

int ClientManager::clear_float_cache(const std::string& key) {
  return with_device(key, [](ClientContext& c) { c.clear_float_cache(); }) ? 1 : 0;
}

int ClientManager::add_file_packet_to_device(const std::string& key, int frame_no, const unsigned char* bytes,
                                             std::size_t len) {
  return with_device(key, [&](ClientContext& c) { c.add_file_packet(frame_no, bytes, len); }) ? 1 : 0;
}

std::vector<std::vector<unsigned char>> ClientManager::get_and_clear_file_packets(const std::string& key) {
  std::vector<std::vector<unsigned char>> out;
  with_device(key, [&](ClientContext& c) { out = c.take_file_packets(); });
  return out;
}

std::vector<ClientContext::FileDownloadPacket> ClientManager::take_file_blocks(const std::string& key) {
  std::vector<ClientContext::FileDownloadPacket> out;
  with_device(key, [&](ClientContext& c) { out = c.take_file_blocks(); });
  return out;
}

std::size_t ClientManager::cached_file_bytes(const std::string& key) {
  std::size_t out = 0;
  with_device(key, [&](ClientContext& c) { out = c.cached_file_bytes(); });
  return out;
}

int ClientManager::update_current_filename(const std::string& key, const std::string& name) {
  return with_device(key, [&](ClientContext& c) { c.set_current_filename(name); }) ? 1 : 0;
}

std::string ClientManager::get_current_filename(const std::string& key) {
  std::string out;
  with_device(key, [&](ClientContext& c) { out = c.get_current_filename(); });
  return out;
}

bool ClientManager::parse_download_packet(const std::string& key, DownloadInfo& info) {
  std::vector<unsigned char> pkt;
  // The packet is copied under the lock and parsed outside it.
  if (!with_device(key, [&](ClientContext& c) { pkt = c.get_current_packet(); })) return false;
  return parse_downloadfile_message(pkt, info.frame_no, info.file_name);
}

int ClientManager::update_current_packet_frame(const std::string& key, int frame_no) {
  int result = 0;
  with_device(key, [&](ClientContext& c) {
    // current_packet is guarded by action_mutex, taken inside the registry mutex as the lock order
    // requires.
    std::lock_guard lk(c.action_mutex);
    // The frame number occupies bytes 12 to 15, so at least 16 bytes are needed.
    if (c.current_packet.size() < 16) {
      terminal_warn(key, "Packet too short to update frame number\n");
      return;
    }
    const auto v = static_cast<std::uint32_t>(frame_no);
    // Written little-endian: frame_no 0x01020304 puts 04 03 02 01 at bytes 12 to 15. A negative
    // value wraps through the uint32 cast, so -1 gives FF FF FF FF.
    for (int i = 0; i < 4; ++i) c.current_packet[12 + i] = static_cast<unsigned char>(v >> (8 * i));
    result = 1;
  });
  return result;
}

// --- point lookups ---------------------------------------------------------

static const PointInfo* find_point(const ClientContext& c, std::uint16_t cpu_no) {
  // Matches nCpuNo cut to 16 bits; the first matching point wins.
  for (const PointInfo& p : c.device.points)
    if (static_cast<std::uint16_t>(p.nCpuNo) == cpu_no) return &p;
  return nullptr;
}

bool ClientManager::get_pt_ct_ratio(const std::string& key, std::uint16_t cpu_no, float& pt, float& ct) {
  bool point_found = false;
  const bool found = with_device(key, [&](ClientContext& c) {
    const PointInfo* p = find_point(c, cpu_no);
    if (p == nullptr) return;
    point_found = true;
    // A zero secondary value gives a ratio of 1.0 instead of dividing. For example, PT1 10000 and
    // PT2 100 give 100.
    pt = p->PT2 != 0 ? static_cast<float>(p->PT1 / p->PT2) : 1.0f;
    ct = p->CT2 != 0 ? static_cast<float>(p->CT1 / p->CT2) : 1.0f;
  });
  if (!found) {
    terminal_warn(key, "[get_pt_ct_ratio] Device not found: " + key + "\n");
  } else if (!point_found) {
    terminal_warn(key, "[get_pt_ct_ratio] Point not found for CPU: " + std::to_string(cpu_no) + " in device: " + key +
                  "\n");
  }
  // On false, pt and ct are left as the caller passed them.
  return point_found;
}

int ClientManager::get_point_scale_and_pttype(const std::string& key, std::uint16_t cpu_no, std::string& scale,
                                              int& pttype) {
  bool point_found = false;
  const bool found = with_device(key, [&](ClientContext& c) {
    const PointInfo* p = find_point(c, cpu_no);
    if (p == nullptr) return;
    point_found = true;
    scale = p->scale;
    pttype = p->pttype;
  });
  if (!found) {
    terminal_warn(key, "Device not found: " + key + "\n");
  } else if (!point_found) {
    terminal_warn(key, "Point with nCpuNo " + std::to_string(cpu_no) + " not found for device: " + key + "\n");
  }
  return point_found ? 1 : 0;
}

int ClientManager::get_device_points(const std::string& key, std::vector<PointInfo>& points) {
  // Copies the device's whole point list under the registry lock.
  if (with_device(key, [&](ClientContext& c) { points = c.device.points; })) return 1;
  terminal_warn(key, "[get_device_points] Device not found: " + key + "\n");
  return 0;
}

// --- device operations -----------------------------------------------------

int ClientManager::queue_device_operation(const std::string& key, DeviceState state,
                                          const std::vector<unsigned char>& frame) {
  // Returns 1 whenever the device exists, even when add_action does not take the request.
  // process_next_action runs only when add_action returns true, and it runs under the registry
  // mutex.
  return with_device(key, [&](ClientContext& c) {
           if (c.add_action(state, frame)) c.process_next_action();
         })
             ? 1
             : 0;
}

int ClientManager::add_file_menu_action_to_device(const std::string& key, const std::string& dir) {
  return queue_device_operation(key, READING_FILEMENU, generate_getfilemenu_message(dir));
}
int ClientManager::add_file_download_action_to_device(const std::string& key, const std::string& name) {
  // The download request starts at frame 1.
  return queue_device_operation(key, READING_FILEDATA, generate_downloadfile_message(1, name));
}
int ClientManager::get_fixedvalue_action_to_device(const std::string& key, std::uint16_t point) {
  // Only the low byte of point goes into the frame: point 257 becomes 1.
  return queue_device_operation(key, READING_FIXEDVALUE,
                                generate_requestFixValue_message(static_cast<unsigned char>(point & 0xFF)));
}
int ClientManager::get_fixedvaluedes_action_to_device(const std::string& key) {
  return queue_device_operation(key, READING_FIXEDDES, generate_requestFixDes_message());
}
int ClientManager::set_fixedvalue_action_to_device(const std::string& key, std::uint16_t point,
                                                   const std::vector<float>& values) {
  return queue_device_operation(
      key, SETTING_FIXEDVALUE,
      generate_requestSetFixValue_message(static_cast<unsigned char>(point & 0xFF), values));
}
int ClientManager::get_interfixedvalue_action_to_device(const std::string& key) {
  return queue_device_operation(key, READING_INTERFIXEDVALUE, generate_requestinterfixvalue_message());
}
int ClientManager::get_fixedvalucontrolword_action_to_device(const std::string& key, std::uint8_t kind) {
  // kind 1 maps to READING_INTERFIXEDDES and any other kind to READING_CONTROLWORD. The same kind
  // is passed to the frame builder.
  return queue_device_operation(key, kind == 1 ? READING_INTERFIXEDDES : READING_CONTROLWORD,
                                generate_requestinterfixdes_message(kind));
}
int ClientManager::set_interfixedvalue_action_to_device(const std::string& key,
                                                        const std::vector<std::uint16_t>& values) {
  return queue_device_operation(key, SETTING_INTERFIXEDVALUE, generate_requestsetinterfixvalue_message(values));
}
int ClientManager::read_runninginformation_action_to_device(const std::string& key) {
  return queue_device_operation(key, READING_RUNNINGINFO, generate_machinestatus_message());
}
int ClientManager::read_devversion_action_to_device(const std::string& key) {
  return queue_device_operation(key, READING_DEVVERSION, generate_machineversion_message());
}
