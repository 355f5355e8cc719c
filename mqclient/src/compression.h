// zlib compression of message bodies (the standard zlib stream, as the Java
// clients write it). Compression runs through libdeflate, whose whole-buffer
// deflate is several times faster than zlib's at a like size; every zlib
// reader inflates its stream unchanged.
#pragma once

#include <cstddef>
#include <string>

namespace rocketmq {

// The level bodies are compressed at unless the producer is told otherwise:
// on statistics bodies it compresses about as small as zlib's level 5 (the
// Java client's default) at a fraction of the time.
constexpr int kDefaultCompressLevel = 1;

// `level` is libdeflate's, 1 (fastest) to 12 (smallest); a level outside that
// range is taken as its nearest end. Throws MQClientException on failure.
std::string zlibCompress(const std::string& data, int level);
// Throws MQClientException on a corrupt stream or when the result would exceed
// maxSize bytes, so a hostile body cannot exhaust memory.
std::string zlibUncompress(const std::string& data, size_t maxSize);

}  // namespace rocketmq
