// The decoder's file and value branches against one detached device: file
// blocks (strict block order, assembly, size cap, saving), directory
// listings, value records and write acknowledgements. What the branches hand
// upward is caught by a recording sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "device/cloud_reply_sink.h"
#include "device/file_save.h"
#include "device/frame_dispatch.h"
#include "device/requested_uploads.h"
#include "fake_link_port.h"
#include "reply_frames.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"
#include "unit/ledger/http_stub.h"

namespace fs = std::filesystem;

namespace {

const char* const kMac = "00:1A:2B:3C:4D:5E";

struct Recorded {
  std::vector<std::pair<int, int>> replies;    // reply_for_state: code, state
  std::vector<std::pair<int, int>> finishes;   // finish_for_state and finish_command: code, state
  std::vector<std::string> finished_guids;     // finish_command: the command answered
  std::vector<std::tuple<int, std::vector<float>>> set_values;
  std::vector<std::tuple<int, std::vector<DZ_TAB_STRUCT>>> descriptions;
  std::vector<std::vector<std::uint16_t>> internal_values;
  std::vector<std::vector<NameFixValue>> internal_infos;
  std::vector<std::vector<DZ_kzz_bit>> control_words;
  std::vector<std::vector<tag_dir_info>> listings;
};

class FileValueReplies : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(root_.path());
    CloudReplySink sink;
    sink.reply_for_state = [this](int c, const std::string&, int s) { rec_.replies.emplace_back(c, s); };
    // The upload worker ends a platform file command from its own thread.
    sink.finish_for_state = [this](int c, const std::string&, int s) {
      std::lock_guard lk(finish_mu_);
      rec_.finishes.emplace_back(c, s);
      finish_cv_.notify_all();
    };
    // The terminal serves the file command serving_ (a time-out and a new
    // command change it); a result for another command is not sent.
    sink.command_guid = [this](const std::string&, int) {
      std::lock_guard lk(finish_mu_);
      return serving_;
    };
    sink.finish_command = [this](int c, const std::string&, int s, const std::string& guid) {
      std::lock_guard lk(finish_mu_);
      if (guid != serving_) return false;
      rec_.finishes.emplace_back(c, s);
      rec_.finished_guids.push_back(guid);
      finish_cv_.notify_all();
      return true;
    };
    sink.save_set_value = [this](const std::string&, std::uint8_t seq, const std::vector<float>& v) {
      rec_.set_values.emplace_back(seq, v);
      return 1;
    };
    sink.send_set_value_reply = [this](const std::string&, std::uint8_t seq, const std::vector<DZ_TAB_STRUCT>& v) {
      rec_.descriptions.emplace_back(seq, v);
      return 1;
    };
    sink.save_internal_value = [this](const std::string&, const std::vector<std::uint16_t>& v) {
      rec_.internal_values.push_back(v);
      return 1;
    };
    sink.save_internal_info = [this](const std::string&, const std::vector<NameFixValue>& v) {
      rec_.internal_infos.push_back(v);
      return 1;
    };
    sink.send_internal_value_reply = [this](const std::string&, const std::vector<DZ_kzz_bit>& v) {
      rec_.control_words.push_back(v);
      return 1;
    };
    sink.send_file_list = [this](const std::string&, const std::vector<tag_dir_info>& v) {
      rec_.listings.push_back(v);
      return 1;
    };
    set_cloud_reply_sink(sink);
  }
  void TearDown() override {
    stop_requested_upload_worker();
    set_requested_uploader_for_test({});
    set_cloud_reply_sink({});
    fs::current_path(old_cwd_);
  }
  void feed(const Bytes& frame, const char* mac = kMac) {
    dispatch_received_frame(link_.mgr, mac, "T1", frame.data(), frame.size());
  }
  // The device asks for block `block` of `name` in `state`.
  void request(DeviceState state, int block, const std::string& name) {
    link_.mgr.change_device_state("T1", state, generate_downloadfile_message(block, name));
  }
  static Bytes block_reply(std::uint32_t block, std::uint32_t count, const std::string& data) {
    Bytes body(14, 0);
    put32(body, 0, block);
    put32(body, 4, count);
    body.insert(body.end(), data.begin(), data.end());
    return reply(0x87, body);
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The finishes once `n` have come (at most 10 s).
  std::vector<std::pair<int, int>> finishes_when(std::size_t n) {
    std::unique_lock lk(finish_mu_);
    finish_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return rec_.finishes.size() >= n; });
    return rec_.finishes;
  }

  TempRoot root_;
  ScopedOverride<std::string> upload_{WEB_FILEUPLOAD};
  std::mutex finish_mu_;
  std::condition_variable finish_cv_;
  std::string serving_ = "G1";
  fs::path old_cwd_;
  DetachedLink link_{make_device("T1", kMac, {1})};
  Recorded rec_;
};

TEST_F(FileValueReplies, WaveformFileOfThreeBlocksIsRequestedBlockByBlockAndSaved) {
  link_.ctx->add_action(READING_FIXEDDES, generate_requestFixDes_message());  // waits behind the download
  request(READING_WAVEFILE, 1, "dir/sub/PQ1_a.cfg");
  const char* parts[] = {"first-", "second-", "third"};
  for (std::uint32_t b = 1; b <= 3; ++b) {
    feed(block_reply(b, 3, parts[b - 1]));
    const auto sent = link_.port.take_sent();
    ASSERT_EQ(sent.size(), 1u) << "block " << b;
    if (b < 3) {
      EXPECT_EQ(sent[0].frame, generate_downloadfile_message(static_cast<int>(b + 1), "dir/sub/PQ1_a.cfg"));
      EXPECT_EQ(link_.ctx->get_state(), READING_WAVEFILE);
    } else {
      EXPECT_EQ(sent[0].frame, generate_requestFixDes_message());  // the next queued request starts
    }
  }
  EXPECT_EQ(read_file(fs::path("wave") / kMac / "PQ1_a.cfg"), "first-second-third");
  EXPECT_TRUE(rec_.replies.empty());
  EXPECT_TRUE(link_.mgr.take_file_blocks("T1").empty());

  // A one-block file without a directory in its name is saved whole.
  request(READING_WAVEFILE, 1, "PQ1_b.dat");
  feed(block_reply(1, 1, "only"));
  EXPECT_EQ(read_file(fs::path("wave") / kMac / "PQ1_b.dat"), "only");
}

TEST_F(FileValueReplies, BlocksOtherThanTheRequestedOneAreRefused) {
  request(READING_WAVEFILE, 2, "x.cfg");
  const Bytes before = link_.ctx->get_current_packet();
  FakeConsoleSink console;
  feed(block_reply(3, 3, "late"));       // not the block asked for
  feed(reply(0x87, Bytes(13, 0)));      // no block header
  const std::string err = console.err();
  EXPECT_NE(err.find("file block 3 refused: the request asks for block 2"), std::string::npos) << err;
  EXPECT_NE(err.find("without its header"), std::string::npos) << err;
  EXPECT_EQ(link_.ctx->get_state(), READING_WAVEFILE);
  EXPECT_EQ(link_.ctx->get_current_packet(), before);
  // The wrong block makes the front ask for block 2 again; the headerless
  // one is left to the response time-out.
  const auto sent = link_.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame, before);
  EXPECT_TRUE(link_.mgr.take_file_blocks("T1").empty());
}

// A block that comes wrong (another number, a damaged frame) or not at all
// is asked for again, up to three times per block; the file still ends up
// byte-exact. A fourth failure of the same block ends the download with an
// ERROR naming the file and the block.
TEST_F(FileValueReplies, WrongOrMissingBlocksAreAskedForAgainThreeTimes) {
  const auto damaged = [](std::uint32_t block, std::uint32_t count, const std::string& data) {
    Bytes f = block_reply(block, count, data);
    f[f.size() - 3] ^= 0x5A;  // a data byte changed, the check byte not
    return f;
  };
  const auto wrong_number = [](std::uint32_t block, std::uint32_t count, const std::string& data) {
    return block_reply(block + 1, count, data);
  };
  const auto lost = [](std::uint32_t, std::uint32_t, const std::string&) { return Bytes{}; };
  const struct {
    const char* name;
    std::function<Bytes(std::uint32_t, std::uint32_t, const std::string&)> fault;
    const char* line;
  } cases[] = {
      {"damaged", damaged, "file block 2 refused: bad frame check"},
      {"wrong number", wrong_number, "file block 3 refused: the request asks for block 2"},
      {"not received", lost, "file block not received in time, asked again (file d/w.cfg block 2)"},
  };
  link_.hold_periodic();  // the ticks of the time-out case ask for nothing else
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ask2 = generate_downloadfile_message(2, "d/w.cfg");
    // Fails three times, then comes whole: the file is complete.
    request(READING_WAVEFILE, 1, "d/w.cfg");
    feed(block_reply(1, 3, "one-"));
    EXPECT_EQ(link_.port.take_sent().at(0).frame, ask2);
    FakeConsoleSink console;
    for (int attempt = 1; attempt <= ClientContext::kMaxRequestRetries; ++attempt) {
      const Bytes bad = c.fault(2, 3, "two-");
      if (bad.empty()) {
        link_.tick_after(ClientContext::kStateTimeoutMs + 1000);
      } else {
        feed(bad);
      }
      const auto sent = link_.port.take_sent();
      ASSERT_EQ(sent.size(), 1u) << "attempt " << attempt;
      EXPECT_EQ(sent[0].frame, ask2) << "attempt " << attempt;
      EXPECT_EQ(link_.ctx->get_state(), READING_WAVEFILE);
    }
    const std::string err = console.err();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    feed(block_reply(2, 3, "two-"));
    feed(block_reply(3, 3, "three"));
    EXPECT_EQ(read_file(fs::path("wave") / kMac / "w.cfg"), "one-two-three");
    EXPECT_EQ(link_.ctx->get_state(), IDLE);
    fs::remove(fs::path("wave") / kMac / "w.cfg");
    link_.port.take_sent();

    // Four failures of one platform-requested block: given up, answered.
    rec_.finishes.clear();
    request(READING_FILEDATA, 1, "d/w.cfg");
    feed(block_reply(1, 3, "one-"));
    link_.port.take_sent();
    console.clear();
    for (int attempt = 0; attempt <= ClientContext::kMaxRequestRetries; ++attempt) {
      const Bytes bad = c.fault(2, 3, "two-");
      if (bad.empty()) {
        link_.tick_after(ClientContext::kStateTimeoutMs + 1000);
      } else {
        feed(bad);
      }
    }
    EXPECT_EQ(link_.port.take_sent().size(), 3u);
    EXPECT_NE(console.err().find("ERROR [Device T1] file download abandoned: file d/w.cfg block 2 not received whole "
                                 "after 3 retries\n"),
              std::string::npos)
        << console.err();
    EXPECT_EQ(link_.ctx->get_state(), IDLE);
    EXPECT_EQ(link_.mgr.cached_file_bytes("T1"), 0u);
    EXPECT_FALSE(fs::exists(fs::path("download") / kMac / "w.cfg"));
    // A reply that came is answered at once; a download that timed out is
    // left to the platform command's own time-out, as before.
    if (!c.fault(2, 3, "").empty()) {
      EXPECT_EQ(rec_.finishes, (std::vector<std::pair<int, int>>{{400, READING_FILEDATA}}));
    }
  }
}

TEST_F(FileValueReplies, IncompleteOrOversizedFilesAreNeverSaved) {
  // The last block arrives without block 1: the file is not assembled.
  request(READING_FILEDATA, 2, "a.bin");
  FakeConsoleSink console;
  feed(block_reply(2, 2, "tail"));
  EXPECT_NE(console.err().find("incomplete: 1 of 2 blocks"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path("download") / kMac / "a.bin"));
  EXPECT_EQ(rec_.finishes, (std::vector<std::pair<int, int>>{{400, READING_FILEDATA}}));
  EXPECT_EQ(link_.ctx->get_state(), IDLE);

  // Blocks beyond the size cap end the download at once.
  rec_.finishes.clear();
  request(READING_FILEDATA, 2, "big.bin");
  const std::vector<unsigned char> huge(kMaxDownloadFileBytes - 3, 'x');
  link_.mgr.add_file_packet_to_device("T1", 1, huge.data(), huge.size());
  console.clear();
  feed(block_reply(2, 3, "four"));
  EXPECT_NE(console.err().find("refused: larger than"), std::string::npos);
  EXPECT_EQ(rec_.finishes, (std::vector<std::pair<int, int>>{{400, READING_FILEDATA}}));
  EXPECT_EQ(link_.mgr.cached_file_bytes("T1"), 0u);
  EXPECT_EQ(link_.ctx->get_state(), IDLE);

  // A waveform file is refused the same way; no platform command waits for it.
  request(READING_WAVEFILE, 1, "w.cfg");
  feed(block_reply(1, 1, "data"), "../evil");
  EXPECT_FALSE(fs::exists("wave/../evil"));
  EXPECT_EQ(rec_.replies, (std::vector<std::pair<int, int>>{{400, READING_WAVEFILE}}));
}

TEST_F(FileValueReplies, WaveDirectoryThroughASymlinkIsNotFollowed) {
  fs::create_directories("elsewhere");
  fs::create_directories("wave");
  fs::create_symlink(fs::absolute("elsewhere"), fs::path("wave") / kMac);
  request(READING_WAVEFILE, 1, "s.cfg");
  FakeConsoleSink console;
  feed(block_reply(1, 1, "data"));
  EXPECT_NE(console.err().find("Failed to save file: wave/"), std::string::npos);
  EXPECT_FALSE(fs::exists("elsewhere/s.cfg"));
  EXPECT_EQ(link_.ctx->get_state(), IDLE);
}

TEST_F(FileValueReplies, PlatformFileIsUploadedAndAnsweredByTheUploadResult) {
  struct Case {
    int status;
    const char* body;
    int code;
  };
  const Case cases[] = {{200, R"({"code":"0","data":{"name":"/r/up.bin","fileName":"up.bin","url":"u"}})", 200},
                        {500, "fail", 400}};
  start_requested_upload_worker();
  for (const Case& c : cases) {
    HttpStub server(c.status, c.body);
    WEB_FILEUPLOAD = server.url("/upload");
    {
      std::lock_guard lk(finish_mu_);
      rec_.finishes.clear();
    }
    request(READING_FILEDATA, 1, "/etc/up.bin");
    FakeConsoleSink console;
    feed(block_reply(1, 1, "payload"));
    EXPECT_EQ(finishes_when(1), (std::vector<std::pair<int, int>>{{c.code, READING_FILEDATA}}));
    const std::string out = console.out();
    EXPECT_NE(out.find("File saved: download/" + std::string(kMac) + "/up.bin"), std::string::npos) << out;
    EXPECT_NE(out.find(c.code == 200 ? "File upload: up" : "File upload: \n"), std::string::npos) << out;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find("payload"), std::string::npos);
    EXPECT_EQ(link_.ctx->get_state(), IDLE);
  }
}

// An upload route that takes its time holds up neither the decoder nor the
// terminal: the terminal's next request goes out at once, and the command
// is ended by the upload's result when it comes.
TEST_F(FileValueReplies, ASlowUploadHoldsUpNeitherTheDecoderNorTheTerminal) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  set_requested_uploader_for_test([&](const std::string& path, std::string& remote, const std::atomic<bool>&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    remote = fs::path(path).stem().string();
  });
  start_requested_upload_worker();
  link_.ctx->add_action(READING_FIXEDDES, generate_requestFixDes_message());  // waits behind the download
  request(READING_FILEDATA, 1, "/etc/slow.bin");
  feed(block_reply(1, 1, "payload"));
  const auto sent = link_.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame, generate_requestFixDes_message());
  {
    std::lock_guard lk(finish_mu_);
    EXPECT_TRUE(rec_.finishes.empty());
  }
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(finishes_when(1), (std::vector<std::pair<int, int>>{{200, READING_FILEDATA}}));
}

// A file command answered by its time-out while its download and upload
// went on, then a second file command: the first file's late result is said
// and logged, not sent, and neither answers nor ends the second command,
// which gets its own result.
TEST_F(FileValueReplies, ALateUploadAnswersOnlyItsOwnCommand) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  set_requested_uploader_for_test([&](const std::string& path, std::string& remote, const std::atomic<bool>&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release || path.find("second") != std::string::npos; });
    if (path.find("second") == std::string::npos) return;  // the first one fails, late
    remote = fs::path(path).stem().string();
  });
  start_requested_upload_worker();
  FakeConsoleSink console;
  request(READING_FILEDATA, 1, "/etc/first.bin");
  feed(block_reply(1, 2, "pay"));
  {
    std::lock_guard lk(finish_mu_);
    serving_ = "G2";  // G1 timed out and was answered; the platform sent G2
  }
  request(READING_FILEDATA, 2, "/etc/first.bin");  // G1's last block comes now
  feed(block_reply(2, 2, "load"));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  request(READING_FILEDATA, 1, "/etc/second.bin");
  feed(block_reply(1, 1, "payload"));
  EXPECT_EQ(finishes_when(1), (std::vector<std::pair<int, int>>{{200, READING_FILEDATA}}));
  stop_requested_upload_worker();  // the first upload's answer is in by now
  {
    std::lock_guard lk(finish_mu_);
    EXPECT_EQ(rec_.finished_guids, std::vector<std::string>{"G2"});
    EXPECT_EQ(rec_.finishes.size(), 1u);
  }
  EXPECT_NE(console.err().find("file download/" + std::string(kMac) +
                               "/first.bin not uploaded after its command G1 was answered by its time-out: "
                               "result 400 not sent"),
            std::string::npos)
      << console.err();
}

// An upload that finds no worker, or the worker's queue full, is answered
// 400 at once with a line naming the file. A stop cancels the upload under
// way within its bound and names the uploads still waiting.
TEST_F(FileValueReplies, UploadsBeyondTheWorkerAreRefusedAndAStopIsBounded) {
  FakeConsoleSink console;
  EXPECT_FALSE(queue_requested_upload("T1", "download/a.bin", "G1"));
  EXPECT_EQ(finishes_when(1), (std::vector<std::pair<int, int>>{{400, READING_FILEDATA}}));
  EXPECT_NE(console.err().find("file download/a.bin not uploaded: no upload worker runs"), std::string::npos)
      << console.err();

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  set_requested_uploader_for_test([&](const std::string&, std::string&, const std::atomic<bool>& cancel) {
    {
      std::lock_guard lk(mu);
      entered = true;
    }
    cv.notify_all();
    while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a route that never answers
  });
  start_requested_upload_worker();
  ASSERT_TRUE(queue_requested_upload("T1", "download/first.bin", "G1"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
  }
  for (std::size_t i = 0; i < kMaxWaitingRequestedUploads; ++i)
    ASSERT_TRUE(queue_requested_upload("T1", "download/w" + std::to_string(i) + ".bin", "G1"));
  EXPECT_FALSE(queue_requested_upload("T1", "download/over.bin", "G1"));
  EXPECT_EQ(finishes_when(2).back(), (std::pair<int, int>{400, READING_FILEDATA}));
  EXPECT_NE(console.err().find("download/over.bin not uploaded: " + std::to_string(kMaxWaitingRequestedUploads) +
                               " uploads already wait"),
            std::string::npos);

  const auto t0 = std::chrono::steady_clock::now();
  stop_requested_upload_worker(std::chrono::milliseconds(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_NE(console.err().find(std::to_string(kMaxWaitingRequestedUploads) +
                               " platform file upload(s) not done at the stop"),
            std::string::npos);
  // The cancelled upload is answered as failed; the waiting ones are not.
  EXPECT_EQ(finishes_when(3).size(), 3u);
  EXPECT_EQ(finishes_when(3).back(), (std::pair<int, int>{400, READING_FILEDATA}));
}

TEST_F(FileValueReplies, DirectoryListingsKeepWholeEntries) {
  for (std::size_t len : {150u, 71u}) {
    Bytes body(len, 0);
    if (len >= 144) {
      put32(body, 0, 0);
      std::memcpy(&body[4], "sub", 3);
      put32(body, 68, 0);
      put32(body, 72, 2);
      std::memcpy(&body[76], "a.cfg", 5);
      put32(body, 140, 1234);
    }
    link_.mgr.change_device_state("T1", READING_FILEMENU, generate_getfilemenu_message("/"));
    feed(reply(0x82, body));
    EXPECT_EQ(link_.ctx->get_state(), IDLE);
  }
  ASSERT_EQ(rec_.listings.size(), 2u);
  ASSERT_EQ(rec_.listings[0].size(), 2u);
  EXPECT_EQ(record_text(rec_.listings[0][0].name), "sub");
  EXPECT_EQ(rec_.listings[0][0].kind, 0u);
  EXPECT_EQ(record_text(rec_.listings[0][1].name), "a.cfg");
  EXPECT_EQ(rec_.listings[0][1].kind, 2u);
  EXPECT_EQ(rec_.listings[0][1].size, 1234u);
  EXPECT_TRUE(rec_.listings[1].empty());
}

Bytes be_floats(std::uint8_t seq, std::vector<float> values) {
  Bytes b{seq};
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, bits);
  }
  return b;
}

TEST_F(FileValueReplies, ValueRecordsAreDecodedIntoHostOrderOrRefusedByLength) {
  auto run = [&](DeviceState state, unsigned char code, const Bytes& body) {
    link_.mgr.change_device_state("T1", state, {});
    feed(reply(code, body));
    EXPECT_EQ(link_.ctx->get_state(), IDLE) << "state " << state;
  };
  // Fixed values: the point's sequence number, then big-endian floats.
  run(READING_FIXEDVALUE, 0xA0, be_floats(3, {1.5f, -2.25f}));
  FakeConsoleSink console;
  run(READING_FIXEDVALUE, 0xA0, Bytes(8, 0));
  EXPECT_NE(console.out().find("Invalid fix value data length: 7 (not multiple of 4)"),
            std::string::npos);
  ASSERT_EQ(rec_.set_values.size(), 1u);
  EXPECT_EQ(std::get<0>(rec_.set_values[0]), 3);
  EXPECT_EQ(std::get<1>(rec_.set_values[0]), (std::vector<float>{1.5f, -2.25f}));

  // Fixed-value descriptions: 96-byte records.
  Bytes des(192, 0);
  des[0] = 0;
  des[1] = 4;                           // LN 4 (first byte also the point index)
  put16(des, 2, 17);                    // DZ_Num
  std::memcpy(&des[4], "Limit", 5);
  put16(des, 70, 2);                    // type
  const float mx = 99.5f;
  std::uint32_t bits;
  std::memcpy(&bits, &mx, 4);
  put32(des, 76, bits);                 // max
  std::memcpy(&des[84], "V", 1);
  run(READING_FIXEDDES, 0xA1, des);
  console.clear();
  run(READING_FIXEDDES, 0xA1, Bytes(100, 0));
  EXPECT_NE(console.err().find("Invalid fixdes data length: 100 (expected multiple of 96)"),
            std::string::npos);
  ASSERT_EQ(rec_.descriptions.size(), 1u);
  const auto& d = std::get<1>(rec_.descriptions[0]);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].LN_Num, 4);
  EXPECT_EQ(d[0].DZ_Num, 17);
  EXPECT_EQ(record_text(d[0].DZ_Name), "Limit");
  EXPECT_EQ(d[0].DZ_Type, 2);
  EXPECT_FLOAT_EQ(d[0].DZ_Max, 99.5f);
  EXPECT_EQ(record_text(d[0].DZ_UNIT), "V");

  // Internal values: a trailing odd byte is not read.
  run(READING_INTERFIXEDVALUE, 0xA3, Bytes{0x01, 0x02, 0xFF, 0xFE, 0x07});
  ASSERT_EQ(rec_.internal_values.size(), 1u);
  EXPECT_EQ(rec_.internal_values[0], (std::vector<std::uint16_t>{0x0102, 0xFFFE}));

  // 0xA4: 41-byte control words, 34-byte internal descriptions.
  Bytes words(82, 0);
  std::memcpy(&words[0], "A", 1);
  words[40] = 0xFF;
  std::memcpy(&words[41], "B", 1);
  run(READING_CONTROLWORD, 0xA4, words);
  console.clear();
  run(READING_INTERFIXEDDES, 0xA4, words);
  EXPECT_NE(console.err().find("Invalid internal fixdes data length: 82"), std::string::npos);
  ASSERT_EQ(rec_.control_words.size(), 1u);
  ASSERT_EQ(rec_.control_words[0].size(), 2u);
  EXPECT_EQ(rec_.control_words[0][0].enable, -1);
  EXPECT_EQ(record_text(rec_.control_words[0][1].name), "B");
  EXPECT_TRUE(rec_.internal_infos.empty());

  Bytes info(34, 0);
  std::memcpy(&info[1], "Gain", 4);
  put16(info, 22, 1);
  put16(info, 26, 12345);
  put16(info, 28, 5);
  std::memcpy(&info[30], "A", 1);
  run(READING_INTERFIXEDDES, 0xA4, info);
  ASSERT_EQ(rec_.internal_infos.size(), 1u);
  EXPECT_EQ(rec_.internal_infos[0][0].value_type, 1);
  EXPECT_EQ(rec_.internal_infos[0][0].max_value, 12345);
  EXPECT_EQ(rec_.internal_infos[0][0].default_value, 5);
}

TEST_F(FileValueReplies, WriteAcknowledgementsAnswerTheWrite) {
  link_.mgr.change_device_state("T1", SETTING_FIXEDVALUE, {});
  FakeConsoleSink console;
  feed(reply(0x41, Bytes(4, 0)));
  std::string out = console.out();
  EXPECT_NE(out.find(std::string("set error") + kMac + "\n"), std::string::npos);
  EXPECT_EQ(out.find("reason code"), std::string::npos);

  link_.mgr.change_device_state("T1", SETTING_INTERFIXEDVALUE, {});
  Bytes refused = GetMsg(Bytes{0, 0, 3}, 0x41);
  console.clear();
  feed(refused);
  out = console.out();
  EXPECT_NE(out.find("reason code: 65-0-0-3"), std::string::npos) << out;

  link_.mgr.change_device_state("T1", SETTING_FIXEDVALUE, {});
  feed(reply(0x40, Bytes(4, 0)));
  EXPECT_EQ(rec_.replies, (std::vector<std::pair<int, int>>{
                              {400, SETTING_FIXEDVALUE}, {400, SETTING_INTERFIXEDVALUE}, {200, SETTING_FIXEDVALUE}}));
  EXPECT_EQ(link_.ctx->get_state(), IDLE);
}

}  // namespace
