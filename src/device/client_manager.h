// The registry of device links and every operation other parts of the front
// use to act on one device.
//
// ClientManager::instance() is the process-wide registry; tests may build
// their own and give it a fake LinkPort. Operations that take a device key
// find the device by terminal id or, failing that, by MAC text (the decoder
// names devices both ways); add_device / remove_device use the id only.
//
// Locks: the registry mutex is taken before any per-link mutex and is never
// held across a call that takes it again. Callers may hold ledgermtx or
// queue_data_list_mutex (in that order) but no per-link mutex.
//
// Threads: add_device, remove_device, stop_all and release_if_closed run on
// the loop thread; everything else may run on any thread and reaches the
// link's socket only through the LinkPort hand-over. The registry makes no
// libuv call: it opens and closes links through the LinkDriver the loop
// runner plugs in (link_loop.h).
#pragma once

#include <uv.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ledger_records.h"
#include "device/client_context.h"
#include "device/device_state.h"
#include "device/link_counters.h"
#include "device/link_owner.h"
#include "device/link_port.h"

class ClientManager final : public LinkOwner {
 public:
  struct DownloadInfo {
    std::string file_name;
    int frame_no = 0;
  };

  static ClientManager& instance();

  ClientManager();
  ~ClientManager() override;
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // The port through which frames and restarts reach the loop, and the clock.
  // Null restores the idle port (drops every job).
  void set_port(LinkPort* port);
  LinkPort& port() const override { return *port_.load(); }
  // The loop side that opens and closes links with a loop; null while no
  // loop runs (add_device then only registers).
  void set_driver(LinkDriver* driver);

  // --- registry (loop thread) ---------------------------------------------
  void set_loop(uv_loop_t* loop);
  uv_loop_t* get_loop();
  void add_device(const DeviceInfo& device);
  void remove_device(const std::string& device_id);
  void stop_all();
  // Registers a link without a socket (state machine and caches only), for
  // tests and tools that drive the requests by hand. False when the id
  // exists already.
  bool add_detached_device(const DeviceInfo& device);
  std::size_t link_count();
  // The same without taking the registry lock (the receive path reads it per read).
  std::size_t links() const override { return links_.load(std::memory_order_relaxed); }
  // Runs f(ctx) under the registry mutex for the device of `key`; false when
  // there is none. f may take one per-link mutex.
  template <class F>
  bool with_device(const std::string& key, F&& f) {
    std::lock_guard lk(mutex_);
    ClientContext* ctx = find_locked(key);
    if (ctx == nullptr) return false;
    f(*ctx);
    return true;
  }
  // Loop thread: the link registered under exactly this id, or null. The
  // pointer stays valid on the loop thread until the loop frees it.
  ClientContext* find_link(const std::string& device_id);
  // Loop thread: a stopping link whose handles have all closed is freed.
  void release_if_closed(ClientContext* ctx) override;
  // What went through the link so far; false for an unknown device.
  bool link_counts(const std::string& key, LinkCountsSnapshot& out);

  // --- request state (any thread) ----------------------------------------
  int add_action_to_device(const std::string& key, DeviceState state, const std::vector<unsigned char>& frame);
  int change_device_state(const std::string& key, DeviceState state, const std::vector<unsigned char>& frame);
  int post_message_processing(const std::string& key);
  // Sends the device's current request again (ClientContext::retry_request);
  // false when it has been retried enough or the device is unknown.
  bool retry_request(const std::string& key);
  int get_device_state(const std::string& key, DeviceState& state);
  int clear_action_queue(const std::string& key);
  int set_cloud_status(const std::string& key, int status);
  int set_cloudmessage_time(const std::string& key);
  int set_versioninformation(const std::string& key, const std::string& version);
  int set_real_state_count(const std::string& key, int count, int point);
  void restart_device(const std::string& key);

  // --- caches (any thread) -------------------------------------------------
  bool add_stat_packet_to_device(const std::string& key, std::vector<unsigned char> frame, int seq, int total);
  std::vector<ClientContext::StatPacket> get_and_clear_stat_packets(const std::string& key);
  int clear_stat_cache(const std::string& key);
  bool add_float_data_to_device(const std::string& key, std::uint16_t cpu_no, int part,
                                std::unique_ptr<tagPqData_Float> record);
  // All null when the device or the point's entry is gone.
  ClientContext::StatParts get_and_clear_float_data(const std::string& key, std::uint16_t cpu_no);
  int clear_float_cache(const std::string& key);
  int add_file_packet_to_device(const std::string& key, int frame_no, const unsigned char* bytes, std::size_t len);
  std::vector<std::vector<unsigned char>> get_and_clear_file_packets(const std::string& key);
  // The cached blocks with their numbers (ascending); the cache is emptied.
  std::vector<ClientContext::FileDownloadPacket> take_file_blocks(const std::string& key);
  // Bytes of the blocks cached so far; 0 for an unknown device.
  std::size_t cached_file_bytes(const std::string& key);
  int update_current_filename(const std::string& key, const std::string& name);
  std::string get_current_filename(const std::string& key);
  bool parse_download_packet(const std::string& key, DownloadInfo& info);
  int update_current_packet_frame(const std::string& key, int frame_no);

  // --- point lookups -------------------------------------------------------
  bool get_pt_ct_ratio(const std::string& key, std::uint16_t cpu_no, float& pt, float& ct);
  int get_point_scale_and_pttype(const std::string& key, std::uint16_t cpu_no, std::string& scale, int& pttype);
  int get_device_points(const std::string& key, std::vector<PointInfo>& points);

  // --- device operations (queue a request; start it when idle) -------------
  int add_file_menu_action_to_device(const std::string& key, const std::string& dir);
  int add_file_download_action_to_device(const std::string& key, const std::string& name);
  int get_fixedvalue_action_to_device(const std::string& key, std::uint16_t point);
  int get_fixedvaluedes_action_to_device(const std::string& key);
  int set_fixedvalue_action_to_device(const std::string& key, std::uint16_t point, const std::vector<float>& values);
  int get_interfixedvalue_action_to_device(const std::string& key);
  int get_fixedvalucontrolword_action_to_device(const std::string& key, std::uint8_t kind);
  int set_interfixedvalue_action_to_device(const std::string& key, const std::vector<std::uint16_t>& values);
  int read_runninginformation_action_to_device(const std::string& key);
  int read_devversion_action_to_device(const std::string& key);

 private:
  ClientContext* find_locked(const std::string& key);
  // Loop thread: closes a removed link's handles and keeps it until they
  // have closed.
  void retire(std::unique_ptr<ClientContext> owned);
  int queue_device_operation(const std::string& key, DeviceState state, const std::vector<unsigned char>& frame);

  std::mutex mutex_;
  uv_loop_t* loop_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<ClientContext>> clients_;
  std::atomic<std::size_t> links_{0};  // clients_.size(), written under mutex_
  // Removed links whose handles are still closing (loop thread only).
  std::vector<std::unique_ptr<ClientContext>> retired_;
  std::atomic<LinkPort*> port_;
  LinkDriver* driver_ = nullptr;  // under mutex_
};
