// The decoder's branches for files: blocks of a waveform file the terminal
// announced or of a file the platform asked for (0x87), and directory
// listings (0x82).
//
// A file is fetched block by block in one request state; each block must be
// the one the current request asks for, with a good frame check, and the
// file is written only when blocks 1..count have each arrived once. A block
// that is wrong (or, see ClientContext::check_state_timeout, late) is asked
// for again a few times before the download is given up. Files land in
// wave/<MAC text>/ or download/<MAC text>/ under the working directory.
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/mutex.h"
#include "device/client_manager.h"
#include "device/cloud_reply_sink.h"
#include "device/file_save.h"
#include "device/requested_uploads.h"
#include "device/reply_branches.h"
#include "events/waveform_groups.h"
#include "log/terminal_lines.h"

namespace {

constexpr std::size_t kBlockHeaderSize = 14;

// Ends the download: the device returns to IDLE and its next request starts.
void end_download(ClientManager& mgr, const ReplyFrame& f) {
  return_to_idle(mgr, f);
  mgr.post_message_processing(f.device_id);
}

// The file command each terminal's download serves, taken when its first
// block comes: the command may time out, and another begin, before the last
// block, and the result then belongs to the first one only. One entry per
// terminal that downloads, replaced by its next download.
Mutex download_guid_mu;
std::unordered_map<std::string, std::string> download_guids GUARDED_BY(download_guid_mu);

void note_download_command(const std::string& device_id) {
  const auto sink = cloud_reply_sink();
  std::string guid = sink->command_guid ? sink->command_guid(device_id, READING_FILEDATA) : std::string();
  MutexLock lock(download_guid_mu);
  download_guids[device_id] = std::move(guid);
}

// The command of the terminal's download: the one noted at its first block,
// else (no block came) the one it serves now.
std::string download_command(const std::string& device_id) {
  {
    MutexLock lock(download_guid_mu);
    auto it = download_guids.find(device_id);
    if (it != download_guids.end()) {
      std::string guid = std::move(it->second);
      download_guids.erase(it);
      return guid;
    }
  }
  const auto sink = cloud_reply_sink();
  return sink->command_guid ? sink->command_guid(device_id, READING_FILEDATA) : std::string();
}

// The platform's file command is answered (and ends), that command only; a
// waveform download answers nobody, as no platform command started it.
void answer_download(const ReplyFrame& f, DeviceState state, int code) {
  if (state == READING_FILEDATA) {
    finish_file_command(f.device_id, download_command(f.device_id), f.device_id + " file download", code);
    return;
  }
  const auto sink = cloud_reply_sink();
  if (sink->reply_for_state) sink->reply_for_state(code, f.device_id, state);
}

// The frame's check byte against the sum of its code and payload; a block
// whose bytes were damaged on the way is asked for again.
bool frame_check_ok(const ReplyFrame& f) {
  if (f.len < frame_layout::kLengthExtra) return false;
  const std::size_t length = be16(f.data + 4);
  if (f.len < length + frame_layout::kLengthExtra) return false;
  unsigned char sum = 0;
  for (std::size_t i = frame_layout::kCodeOffset; i < frame_layout::kCodeOffset + length; ++i)
    sum = static_cast<unsigned char>(sum + f.data[i]);
  return sum == f.data[frame_layout::kCodeOffset + length];
}

// Asks for the current block again; when it has been asked for often
// enough, the download ends with an ERROR naming the file and the block.
void ask_again_or_abandon(ClientManager& mgr, const ReplyFrame& f, DeviceState state) {
  if (mgr.retry_request(f.device_id)) return;
  std::vector<unsigned char> request;
  mgr.with_device(f.device_id, [&](ClientContext& c) { request = c.get_current_packet(); });
  console_error(abandoned_download_line(f.device_id, request));
  mgr.take_file_blocks(f.device_id);
  answer_download(f, state, 400);
  end_download(mgr, f);
}

// True when the blocks are exactly 1..count, each once.
bool blocks_complete(const std::vector<ClientContext::FileDownloadPacket>& blocks, std::uint32_t count) {
  if (blocks.size() != count) return false;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].frame_no != static_cast<int>(i + 1)) return false;
  return true;
}

}  // namespace

void handle_file_block(ClientManager& mgr, const ReplyFrame& f, DeviceState state) {
  if (f.body_len < kBlockHeaderSize) {
    terminal_warn(f.device_id, "[Device " + f.device_id + "] file block without its header ignored\n");
    return;
  }
  const std::uint32_t block = be32(f.body);
  const std::uint32_t count = be32(f.body + 4);

  ClientManager::DownloadInfo info;
  if (!mgr.parse_download_packet(f.device_id, info) || static_cast<std::uint32_t>(info.frame_no) != block) {
    terminal_warn(f.device_id, "[Device " + f.device_id + "] file block " + std::to_string(block) +
                  " refused: the request asks for block " + std::to_string(info.frame_no) + "\n");
    ask_again_or_abandon(mgr, f, state);
    return;
  }
  if (!frame_check_ok(f)) {
    terminal_warn(f.device_id, "[Device " + f.device_id + "] file block " + std::to_string(block) +
                  " refused: bad frame check\n");
    ask_again_or_abandon(mgr, f, state);
    return;
  }
  if (block == 1) {
    mgr.take_file_blocks(f.device_id);  // whatever an abandoned download left
    mgr.update_current_filename(f.device_id, info.file_name);
    if (state == READING_FILEDATA) note_download_command(f.device_id);
  }
  const std::string& name = info.file_name;
  const std::size_t data_len = f.body_len - kBlockHeaderSize;
  if (mgr.cached_file_bytes(f.device_id) + data_len > kMaxDownloadFileBytes) {
    terminal_warn(f.device_id, "[Device " + f.device_id + "] file " + name + " refused: larger than " +
                  std::to_string(kMaxDownloadFileBytes) + " bytes\n");
    mgr.take_file_blocks(f.device_id);
    answer_download(f, state, 400);
    end_download(mgr, f);
    return;
  }
  mgr.add_file_packet_to_device(f.device_id, static_cast<int>(block), f.body + kBlockHeaderSize, data_len);

  if (block < count) {
    mgr.change_device_state(f.device_id, state,
                            generate_downloadfile_message(static_cast<int>(block + 1), name));
    mgr.post_message_processing(f.device_id);
    return;
  }

  terminal_say(f.device_id, "mac: " + f.mac + " fileinfo: " + name + "\n");
  const auto blocks = mgr.take_file_blocks(f.device_id);
  if (!blocks_complete(blocks, count)) {
    terminal_warn(f.device_id, "[Device " + f.device_id + "] file " + name + " incomplete: " + std::to_string(blocks.size()) +
                  " of " + std::to_string(count) + " blocks, not saved\n");
    answer_download(f, state, 400);
    end_download(mgr, f);
    return;
  }
  std::size_t total = 0;
  for (const auto& b : blocks) total += b.data.size();
  std::vector<unsigned char> bytes;
  bytes.reserve(total);
  for (const auto& b : blocks) bytes.insert(bytes.end(), b.data.begin(), b.data.end());

  const std::string top = state == READING_WAVEFILE ? "wave" : "download";
  std::string path;
  if (!save_device_file(top, f.mac, extract_filename(name), bytes, path)) {
    answer_download(f, state, 400);
    end_download(mgr, f);
    return;
  }
  terminal_say(f.device_id, "File saved: " + path + "\n");

  if (state == READING_WAVEFILE) {
    update_qvvr_file_download(path, f.device_id);
  } else {
    // The worker uploads it and ends the platform's command, that one only
    // (a later command of the terminal is not answered with its result);
    // the terminal goes on with its next request meanwhile.
    queue_requested_upload(f.device_id, path, download_command(f.device_id));
  }
  end_download(mgr, f);
}

void handle_file_menu(ClientManager& mgr, const ReplyFrame& f) {
  std::vector<tag_dir_info> entries;
  for (std::size_t off = 0; off + sizeof(tag_dir_info) <= f.body_len; off += sizeof(tag_dir_info)) {
    tag_dir_info e;
    std::memcpy(&e, f.body + off, sizeof e);
    to_host_order(e);
    terminal_say(f.device_id, "file name:" + record_text(e.name) + "\n");
    entries.push_back(e);
  }
  const auto sink = cloud_reply_sink();
  if (sink->send_file_list) sink->send_file_list(f.device_id, entries);
  return_to_idle(mgr, f);
  mgr.post_message_processing(f.device_id);
}
