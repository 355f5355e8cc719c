// Per-device caches and point lookups of the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "device/frame.h"
#include "fake_link_port.h"

namespace {

struct CacheTest : testing::Test {
  DetachedLink link{make_device("T1", "AA-BB-CC-DD-EE-FF", {1, 7})};
};

// Frames 1 to 7 of a total of 8 are not enough, so none of these completes the part.
TEST_F(CacheTest, StatisticsFramesCompleteAPartAtTheExpectedTotal) {
  const std::vector<unsigned char> frame{1, 2, 3};
  // Seven distinct frames are still one short of the total of 8.
  for (int seq = 1; seq <= 7; ++seq) EXPECT_FALSE(link.mgr.add_stat_packet_to_device("T1", frame, seq, 8));
  // A new frame 1 drops what the interrupted part left behind.
  EXPECT_FALSE(link.mgr.add_stat_packet_to_device("T1", frame, 1, 8));
  // After the restart at frame 1, these six make seven frames, and frame 6 below makes the eighth,
  // which completes the part.
  for (int seq : {8, 3, 2, 5, 4, 7}) EXPECT_FALSE(link.mgr.add_stat_packet_to_device("T1", frame, seq, 8));
  EXPECT_TRUE(link.mgr.add_stat_packet_to_device("T1", frame, 6, 8));
  // The take empties the device's statistics cache, which is why the next frame starts from a
  // total of 0.
  const auto taken = link.mgr.get_and_clear_stat_packets("T1");
  ASSERT_EQ(taken.size(), 8u);
  EXPECT_EQ(taken[0].seq, 1);  // arrival order; the decoder sorts
  EXPECT_EQ(taken[1].seq, 8);
  // With frame 1 lost after a take the total is 0: the first frame completes.
  EXPECT_TRUE(link.mgr.add_stat_packet_to_device("T1", frame, 3, 8));
  // A negative total never completes.
  EXPECT_FALSE(link.mgr.add_stat_packet_to_device("T1", frame, 1, -1));
  EXPECT_FALSE(link.mgr.add_stat_packet_to_device("T1", frame, 2, -1));
}

TEST_F(CacheTest, FloatPartsCompleteWhenAllFourDistinctPartsAreIn) {
  // Each record carries its value at index 16, so the parts can be told apart once they are taken.
  const auto rec = [](float v) {
    auto r = std::make_unique<tagPqData_Float>();
    r->value_at(16) = v;
    return r;
  };
  // This check is itself a take, so it also clears whatever it finds.
  const auto none_left = [&] {
    const auto parts = link.mgr.get_and_clear_float_data("T1", 7);
    return std::all_of(parts.begin(), parts.end(), [](const auto& p) { return p == nullptr; });
  };
  // Part 4 lies outside parts 0 to 3, part -1 is negative and the record is null, so none of these
  // three is stored as a part.
  EXPECT_FALSE(link.mgr.add_float_data_to_device("T1", 7, 4, rec(1)));
  EXPECT_FALSE(link.mgr.add_float_data_to_device("T1", 7, -1, rec(1)));
  EXPECT_FALSE(link.mgr.add_float_data_to_device("T1", 7, 2, nullptr));
  // The repeated part 1 adds nothing new: after this loop only parts 0, 1 and 2 are in.
  for (int part : {0, 1, 1, 2}) EXPECT_FALSE(link.mgr.add_float_data_to_device("T1", 7, part, rec(float(part))));
  EXPECT_TRUE(link.mgr.add_float_data_to_device("T1", 7, 3, rec(42)));
  const auto parts = link.mgr.get_and_clear_float_data("T1", 7);
  for (int part = 0; part < 4; ++part) {
    ASSERT_NE(parts[part], nullptr);
    EXPECT_EQ(parts[part]->value_at(16), part == 3 ? 42.0f : float(part));
  }
  // Taken: the point's entry is gone, a second take gives nothing to publish.
  EXPECT_TRUE(none_left());
  // A cleared cache starts the next record afresh.
  EXPECT_FALSE(link.mgr.add_float_data_to_device("T1", 7, 0, rec(1)));
  // The single pending record (point 7, part 0) is dropped, and the call returns 1.
  EXPECT_EQ(link.mgr.clear_float_cache("T1"), 1);
  EXPECT_TRUE(none_left());
}

TEST_F(CacheTest, FileBlocksComeBackInBlockOrder) {
  // The blocks are added as 3, 1, 2; the take below must give them back as 1, 2, 3.
  for (int no : {3, 1, 2}) {
    const unsigned char b = static_cast<unsigned char>(no);
    link.mgr.add_file_packet_to_device("T1", no, &b, 1);
  }
  const auto blocks = link.mgr.get_and_clear_file_packets("T1");
  ASSERT_EQ(blocks.size(), 3u);
  for (unsigned char i = 0; i < 3; ++i) EXPECT_EQ(blocks[i], std::vector<unsigned char>{static_cast<unsigned char>(i + 1)});
  EXPECT_TRUE(link.mgr.get_and_clear_file_packets("T1").empty());
}

TEST_F(CacheTest, DownloadRequestIsReadBack) {
  ClientManager::DownloadInfo info;
  // The download request is held as the device's current packet, and the parse reads the frame
  // number and file name back out of it.
  link.mgr.change_device_state("T1", READING_FILEDATA, generate_downloadfile_message(7, "wave/a.cfg"));
  ASSERT_TRUE(link.mgr.parse_download_packet("T1", info));
  EXPECT_EQ(info.frame_no, 7);
  EXPECT_EQ(info.file_name, "wave/a.cfg");

  link.mgr.change_device_state("T1", READING_FILEDATA, generate_downloadfile_message(1, std::string(200, 'n')));
  ASSERT_TRUE(link.mgr.parse_download_packet("T1", info));
  // A 200-character name comes back cut to 128 characters.
  EXPECT_EQ(info.file_name, std::string(128, 'n'));

  link.mgr.change_device_state("T1", READING_FILEDATA, {});
  // With no packet stored, nothing can be read back, and the parse fails.
  EXPECT_FALSE(link.mgr.parse_download_packet("T1", info));
}

TEST_F(CacheTest, PointLookups) {
  // Index 1 is the device's second point, the one on CPU 7.
  link.ctx->device.points[1].PT1 = 10000;
  link.ctx->device.points[1].PT2 = 100;
  link.ctx->device.points[1].CT1 = 600;
  link.ctx->device.points[1].scale = "10kV";
  link.ctx->device.points[1].pttype = 1;
  float pt = 0, ct = 0;
  ASSERT_TRUE(link.mgr.get_pt_ct_ratio("AA-BB-CC-DD-EE-FF", 7, pt, ct));  // by MAC as well
  // The PT ratio is 10000 / 100 = 100.
  EXPECT_FLOAT_EQ(pt, 100.0f);
  EXPECT_FLOAT_EQ(ct, 1.0f);  // CT2 0: unscaled
  // CPU 9 is not one of this device's points.
  EXPECT_FALSE(link.mgr.get_pt_ct_ratio("T1", 9, pt, ct));

  std::string scale;
  int pttype = 0;
  ASSERT_EQ(link.mgr.get_point_scale_and_pttype("T1", 7, scale, pttype), 1);
  EXPECT_EQ(scale, "10kV");
  EXPECT_EQ(pttype, 1);
  // A device that is not registered gives 0, where a found point gives 1.
  EXPECT_EQ(link.mgr.get_point_scale_and_pttype("T9", 7, scale, pttype), 0);
}

}  // namespace
