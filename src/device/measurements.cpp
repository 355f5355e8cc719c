/*
 * Turns the devices' big-endian wire records into floats and then into base64 text.
 * tagPqData::SetStructBuf reads a raw statistics record; tagPqData_Float::SetFloatValue scales its
 * int32 ranges by pt and ct as kIntRanges says, and its int16 values by fixed divisors, writing
 * each value at a byte offset of the float record. The real-time record is filled by ParsePacket1
 * and then ParsePacketN for packets 2 to 6, each writing its own slice of one values array. Either
 * float record is flattened by ListBuilder into a Delta or a Star ordering, which floats_to_base64
 * encodes.
 */
#include "device/measurements.h"

#include <openssl/evp.h>

#include <bit>
#include <cstring>

#include "device/wire_values.h"

namespace {

// The unsigned big-endian word is reinterpreted as two's complement, so the bytes FF FF FF FF read
// as -1.
std::int32_t read_be_i32(const unsigned char* p) { return static_cast<std::int32_t>(be32(p)); }

// The 32 bits are copied, not cast through a pointer, so the result is the float with exactly the
// bits read from the wire.
float read_be_float(const unsigned char* p) {
  const std::uint32_t bits = be32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// How each int32 range of the raw statistics record is scaled.
enum class Scale { None, Pt, Ct, Pt1000, PtCt, PairSecond };

struct IntRange {
  std::size_t begin;  // byte offset, inclusive
  std::size_t end;    // byte offset, exclusive
  Scale scale;
};

// Walked in order by SetFloatValue; each offset indexes both the raw record (int_at) and the float
// record (value_at), so a value keeps its position. For {140, 740, Pt} that is 150 values, each
// multiplied by pt.
constexpr IntRange kIntRanges[] = {
    {16, 28, Scale::Pt},       {28, 40, Scale::Ct},     {40, 52, Scale::Pt},
    {52, 108, Scale::None},    {108, 116, Scale::Pt1000}, {116, 120, Scale::Pt},
    {120, 124, Scale::None},   {124, 136, Scale::Ct},   {136, 140, Scale::None},
    {140, 740, Scale::Pt},     {740, 1340, Scale::Ct},  {1340, 2540, Scale::None},
    {2540, 4940, Scale::PairSecond},  // pairs: first unscaled, second never sent
    {4940, 7388, Scale::PtCt},
};

// Int16 areas: /100 for 7388..7999, /10000 for 8000..8015, /1000 for 8016..8033.
constexpr std::size_t kShort100End = 8000;
constexpr std::size_t kShort10000End = 8016;

// Builds a float list by record offsets; `at` maps an offset to the value.
template <class Record>
class ListBuilder {
 public:
  // The reserve only sizes the vector; the statistics lists below both add up to 2433 floats and
  // the real-time lists to 1235.
  ListBuilder(const Record& r, std::size_t expected) : r_(r) { out_.reserve(expected); }

  // Appends n copies of kFillValue and reads nothing from the record.
  void fill(std::size_t n) { out_.insert(out_.end(), n, kFillValue); }
  // count floats starting at offset, 4 bytes apart: side by side in the
  // record, so copied as one block
  void run(std::size_t offset, std::size_t count) {
    // The byte offset minus Record::kFloatOffset, divided by 4, is the index into values, so the
    // offset must be at or past kFloatOffset and a multiple of 4 away from it.
    const float* first = r_.values.data() + (offset - Record::kFloatOffset) / 4;
    out_.insert(out_.end(), first, first + count);
  }
  // elements 1..49 of a block of 50
  void tail49(std::size_t block) { run(block + 4, 49); }
  // tails49({740, 940}) appends offsets 744..936 and then 944..1136: 98 values, with element 0 of
  // each block left out.
  void tails49(std::initializer_list<std::size_t> blocks) {
    for (std::size_t b : blocks) tail49(b);
  }
  // first value of each of the 50 pairs of a pair block
  void pair_firsts(std::size_t block) {
    // For block 2540 this reads 2540, 2548, ..., 2932; the 8-byte stride skips the second value of
    // each pair.
    for (std::size_t k = 0; k < 50; ++k) out_.push_back(r_.value_at(block + 8 * k));
  }
  // components 0,1,2 of triples 1..49, component by component
  void triple_block(std::size_t block) {
    // For block 4988, component 0 reads 5000, 5012, ..., 5576, then component 1 starts at 5004;
    // triple 0 is skipped, giving 147 values per block.
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t k = 1; k < 50; ++k) out_.push_back(r_.value_at(block + 12 * k + 4 * c));
  }
  // a value replaced by the one six floats further when it is zero (+0 or -0)
  void with_fallback(std::size_t offset) {
    // For offset 52, a zero there is replaced by the value at 76; that fallback is taken as it is,
    // zero or not.
    const float v = r_.value_at(offset);
    out_.push_back(v == 0.0f ? r_.value_at(offset + 24) : v);
  }
  void fallback3(std::size_t offset) {
    for (std::size_t i = 0; i < 3; ++i) with_fallback(offset + 4 * i);
  }
  // Moves the list out, leaving the builder's own list empty.
  std::vector<float> take() { return std::move(out_); }

 private:
  const Record& r_;
  std::vector<float> out_;
};

}  // namespace

bool tagTime::SetStructBuf(const unsigned char* buf, std::size_t len, std::size_t index) {
  // index > len is tested first so that len - index cannot wrap: with len 10 and index 12 the call
  // fails at once. On failure every field keeps its old value.
  if (buf == nullptr || index > len || len - index < kWireSize) return false;
  const unsigned char* p = buf + index;
  year = be16(p);
  month = be16(p + 2);
  day = be16(p + 4);
  hour = be16(p + 6);
  minute = be16(p + 8);
  second = be16(p + 10);
  return true;
}

bool tagPqData::SetStructBuf(const unsigned char* buf, std::size_t len, std::size_t index) {
  if (buf == nullptr || index > len || len - index < kWireSize) return false;
  const unsigned char* p = buf + index;
  cpu_no = be16(p);
  part = be16(p + 2);
  // The time is read from byte 4 of the record, bounded by the record's own wire size; its result
  // is not checked.
  time.SetStructBuf(p, kWireSize, 4);
  for (std::size_t i = 0; i < kIntCount; ++i) ints[i] = read_be_i32(p + kIntOffset + 4 * i);
  // The cast to int16_t makes each word signed, so the bytes FF FE read as -2.
  for (std::size_t i = 0; i < kShortCount; ++i)
    shorts[i] = static_cast<std::int16_t>(be16(p + kShortOffset + 2 * i));
  return true;
}

void tagPqData_Float::SetFloatValue(const tagPqData& raw, float pt, float ct) {
  time = raw.time;
  // One loop per kind of scaling, so the conversion runs without a branch
  // per value; each keeps its own order of multiplications (the results
  // are compared bit for bit downstream).
  const auto each = [&](const IntRange& range, std::size_t step, auto scaled) {
    for (std::size_t off = range.begin; off < range.end; off += step)
      value_at(off) = scaled(IntToFloat(raw.int_at(off)));
  };
  for (const IntRange& range : kIntRanges) {
    switch (range.scale) {
      case Scale::None: each(range, 4, [](float v) { return v; }); break;
      case Scale::Pt: each(range, 4, [pt](float v) { return v * pt; }); break;
      case Scale::Ct: each(range, 4, [ct](float v) { return v * ct; }); break;
      case Scale::Pt1000: each(range, 4, [pt](float v) { return v * pt * 1000.0f; }); break;
      case Scale::PtCt: each(range, 4, [pt, ct](float v) { return v * pt * ct; }); break;
      case Scale::PairSecond:
        // Only the first value of each pair is carried; the second stays 0.
        each(range, 8, [](float v) { return v; });
        break;
    }
  }
  // The int16 values follow the int32 area as floats, in order.
  for (std::size_t i = 0; i < tagPqData::kShortCount; ++i) {
    // raw_off is the int16's position in the raw record and picks the divisor, while the float
    // lands at kShortOffset + 4 * i, so the float area is twice as long as the int16 area it comes
    // from.
    const std::size_t raw_off = tagPqData::kShortOffset + 2 * i;
    const short s = raw.shorts[i];
    float v;
    if (raw_off < kShort100End) v = ShorToFloat100(s);
    else if (raw_off < kShort10000End) v = ShorToFloat10000(s);
    else v = ShorToFloat1000(s);
    value_at(tagPqData::kShortOffset + 4 * i) = v;
  }
}

std::vector<float> tagPqData_Float::FloatList_Delta() const {
  // The same values as FloatList_Star in another order: the 740/940/1140 tails come before
  // 140/340/540, the 3740 pair blocks before 2540, and a fill of three before the 52 fallbacks.
  // 2433 floats make 9732 bytes, which base64 turns into 12976 characters with no padding.
  ListBuilder b(*this, kBase64Floats);
  b.run(16, 9);
  b.fill(3);
  b.fallback3(52);
  b.run(100, 10);
  b.fill(147);
  b.tails49({740, 940, 1140});
  b.tails49({140, 340, 540});
  b.fill(147);
  b.tails49({1940, 2140, 2340});
  b.tails49({1340, 1540, 1740});
  b.fill(150);
  for (std::size_t blk : {3740, 4140, 4540}) b.pair_firsts(blk);
  for (std::size_t blk : {2540, 2940, 3340}) b.pair_firsts(blk);
  b.run(4940, 12);
  for (std::size_t blk : {4988, 5588, 6188, 6788}) b.triple_block(blk);
  b.fill(147);
  b.tails49({7988, 8188, 8388});
  b.tails49({7388, 7588, 7788});
  b.fill(3);
  b.run(8600, 3);
  b.run(8588, 3);
  b.run(8612, 8);
  b.fill(3);
  b.run(8644, 3);
  b.fill(3);
  b.run(8656, 3);
  b.fill(3);
  b.run(8668, 3);
  return b.take();
}

std::vector<float> tagPqData_Float::FloatList_Star() const {
  // Blocks go in ascending offset order, and the list ends with a fill of three where Delta ends
  // with the values at 8668.
  ListBuilder b(*this, kBase64Floats);
  b.run(16, 9);
  b.fallback3(52);
  b.fill(3);
  b.run(100, 10);
  b.tails49({140, 340, 540, 740, 940, 1140});
  b.fill(147);
  b.tails49({1340, 1540, 1740, 1940, 2140, 2340});
  b.fill(147);
  for (std::size_t blk : {2540, 2940, 3340, 3740, 4140, 4540}) b.pair_firsts(blk);
  b.fill(150);
  b.run(4940, 12);
  for (std::size_t blk : {4988, 5588, 6188, 6788}) b.triple_block(blk);
  b.tails49({7388, 7588, 7788, 7988, 8188, 8388});
  b.fill(147);
  b.run(8588, 6);
  b.fill(3);
  b.run(8612, 11);
  b.fill(3);
  b.run(8656, 3);
  b.fill(3);
  b.run(8668, 3);
  b.fill(3);
  return b.take();
}

std::string tagPqData_Float::ConvertToBase64_Delta() const { return floats_to_base64(FloatList_Delta()); }
std::string tagPqData_Float::ConvertToBase64_Star() const { return floats_to_base64(FloatList_Star()); }

bool RealtagPqDate_float::ParsePacket1(const unsigned char* buf, std::size_t len) {
  // Packet 1 holds the first kPacket1Floats values, right after the time.
  if (buf == nullptr || len < kPacket1Size) return false;
  time.SetStructBuf(buf, len, 0);
  for (std::size_t i = 0; i < kPacket1Floats; ++i) values[i] = read_be_float(buf + tagTime::kWireSize + 4 * i);
  return true;
}

bool RealtagPqDate_float::ParsePacketN(int packet, const unsigned char* buf, std::size_t len) {
  if (packet < 2 || packet > 6 || buf == nullptr || len < kPacketNSize) return false;
  time.SetStructBuf(buf, len, 0);
  // Packet n starts after packet 1's values and those of packets 2 to n-1: packet 3 starts at
  // kPacket1Floats + kPacketNFloats. Each packet rewrites time, so the last one parsed sets it.
  const std::size_t first = kPacket1Floats + kPacketNFloats * static_cast<std::size_t>(packet - 2);
  for (std::size_t i = 0; i < kPacketNFloats; ++i)
    values[first + i] = read_be_float(buf + tagTime::kWireSize + 4 * i);
  return true;
}

std::vector<float> RealtagPqDate_float::FloatList_Delta() const {
  // Offsets here follow the real-time record's own layout; Delta and Star each come to 1235
  // floats.
  ListBuilder b(*this, kBase64Floats);
  b.run(12, 9);
  b.fill(3);
  b.fallback3(48);
  b.fill(3);
  b.run(108, 3);
  b.run(96, 3);
  b.run(120, 6);
  b.run(148, 3);
  b.run(168, 20);
  b.fill(147);
  b.tails49({248, 448, 648, 848, 1048, 1248});
  b.fill(147);
  b.tails49({1448, 1648, 1848, 2048, 2248, 2448});
  b.fill(150);
  b.run(2648, 150);
  return b.take();
}

std::vector<float> RealtagPqDate_float::FloatList_Star() const {
  // Star puts the 248/448/648 tails before a fill of 147, and ends with the fill of 150 that Delta
  // places before the 2648 run.
  ListBuilder b(*this, kBase64Floats);
  b.run(12, 9);
  b.fallback3(48);
  b.fill(3);
  b.run(96, 6);
  b.fill(3);
  b.run(120, 6);
  b.run(148, 3);
  b.run(168, 20);
  b.tails49({248, 448, 648});
  b.fill(147);
  b.tails49({848, 1048, 1248, 1448, 1648, 1848});
  b.fill(147);
  b.tails49({2048, 2248, 2448});
  b.run(2648, 150);
  b.fill(150);
  return b.take();
}

std::string RealtagPqDate_float::ConvertToBase64_Delta() const { return floats_to_base64(FloatList_Delta()); }
std::string RealtagPqDate_float::ConvertToBase64_Star() const { return floats_to_base64(FloatList_Star()); }

std::string floats_to_base64(const std::vector<float>& values) {
  // The list goes out as little-endian singles: on a little-endian host the
  // floats' own bytes are that, and are encoded where they lie.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(values.data());
  std::vector<unsigned char> swapped;
  // On a little-endian host this branch is dropped at compile time.
  if constexpr (std::endian::native != std::endian::little) {
    swapped.resize(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, &values[i], sizeof bits);
      // Shifting by 8 * b emits the least significant byte first, so the output is little-endian
      // whatever the host order.
      for (std::size_t b = 0; b < 4; ++b) swapped[4 * i + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
    bytes = swapped.data();
  }
  const std::size_t len = values.size() * 4;
  // Base64 takes 4 characters for every 3 bytes, rounded up: 8 floats (32 bytes) need 44
  // characters. An empty list gives an empty string.
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(len));
  // EVP_EncodeBlock returns the number of characters it wrote, not counting a terminating NUL; a
  // negative result leaves the string empty.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}
