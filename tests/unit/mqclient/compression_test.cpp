// Bodies compressed by the client must be plain zlib streams: the broker
// stores them as they are and every consumer (ours, the Java client) inflates
// them with zlib.
#include "compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "rocketmq/MQClientException.h"

namespace rocketmq {
namespace {

// A statistics message as the front publishes it (four parts of one point).
std::string statistics_body() {
  std::ifstream in(std::string(FIXTURE_DIR) + "/mq/statistics_body.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// zlib's own one-shot inflate, independent of the client's reader.
std::string zlib_inflate(const std::string& packed, size_t size) {
  std::string out(size + 1, '\0');
  uLongf len = static_cast<uLongf>(out.size());
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                            reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size()));
  EXPECT_EQ(rc, Z_OK);
  out.resize(len);
  return out;
}

size_t zlib_size(const std::string& body, int level) {
  uLongf len = compressBound(static_cast<uLong>(body.size()));
  std::string out(len, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(body.data()),
                      static_cast<uLong>(body.size()), level),
            Z_OK);
  return len;
}

TEST(Compression, ZlibInflatesEveryBodyAtEveryLevel) {
  const std::string stats = statistics_body();
  ASSERT_GT(stats.size(), 50000u);
  struct Body {
    const char* name;
    std::string text;
  };
  const Body bodies[] = {{"empty", ""},
                         {"one byte", "x"},
                         {"threshold of repeats", std::string(4096, 'a')},
                         {"statistics", stats},
                         {"incompressible", random_bytes(20000)},
                         {"UTF-8 text", std::string(3000, ' ') + "前置程序统计数据" + std::string(3000, '9')}};
  // 0 and 13 lie outside libdeflate's range and are taken as its ends.
  for (int level : {0, 1, 6, 12, 13}) {
    for (const Body& b : bodies) {
      SCOPED_TRACE(std::string(b.name) + " at level " + std::to_string(level));
      const std::string packed = zlibCompress(b.text, level);
      ASSERT_GE(packed.size(), 2u);
      EXPECT_EQ(static_cast<unsigned char>(packed[0]) & 0x0F, 8);  // a zlib header: deflate
      EXPECT_EQ(zlib_inflate(packed, b.text.size()), b.text);
      EXPECT_EQ(zlibUncompress(packed, b.text.size()), b.text);
    }
  }
}

// The default level is chosen for speed; it must not give away the size the
// Java client's zlib level 5 reaches on a statistics body.
TEST(Compression, DefaultLevelKeepsTheSizeOfZlibLevelFive) {
  const std::string stats = statistics_body();
  const size_t ours = zlibCompress(stats, kDefaultCompressLevel).size();
  const size_t zlib5 = zlib_size(stats, 5);
  EXPECT_LE(static_cast<double>(ours), 1.03 * static_cast<double>(zlib5)) << ours << " vs zlib " << zlib5;
  EXPECT_LT(ours, stats.size() / 2);
}

TEST(Compression, InflateRefusesMoreThanItsBound) {
  const std::string packed = zlibCompress(std::string(100000, 'b'), kDefaultCompressLevel);
  EXPECT_THROW(zlibUncompress(packed, 99999), MQClientException);
  EXPECT_EQ(zlibUncompress(packed, 100000).size(), 100000u);
}

}  // namespace
}  // namespace rocketmq
