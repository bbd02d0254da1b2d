// Arbitrary bytes from an rfc2217:// server through the Telnet codec. The first byte picks the
// check and the size of the reads; the rest is the wire. Oracles: a decode never gives more bytes
// than it was handed and the answers stay bounded; the data and the answers do not depend on where
// the reads cut the stream; and any data, escaped, decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tesk/rfc2217.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Run {
  tesk::Bytes data;
  tesk::Bytes output;
};

// Feeds `wire` in reads of the given length (0: whole) and collects data and answers.
Run run(const uint8_t* wire, size_t size, size_t piece) {
  tesk::Rfc2217Codec codec(460800);
  Run r;
  r.data.reserve(size);
  tesk::Bytes chunk;
  for (size_t at = 0; at < size;) {
    const size_t n = piece ? std::min(piece, size - at) : size;
    chunk.assign(wire + at, wire + at + n);
    const size_t got = codec.decode(chunk);
    check(got <= n);
    r.data.insert(r.data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    const auto out = codec.output();
    check(out.size() <= 64 * 1024);
    r.output.insert(r.output.end(), out.begin(), out.end());
    codec.output_sent(out.size());
    at += n;
  }
  (void)codec.summary();
  (void)codec.negotiated();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 0x80) {
    // Escaped data decodes back to itself, whatever the reads.
    tesk::Bytes wire;
    tesk::Rfc2217Codec::encode({data, size}, wire);
    check(wire.size() >= size && wire.size() <= 2 * size);
    const Run back = run(wire.data(), wire.size(), (mode & 0x7F) % 9);
    check(back.data == tesk::Bytes(data, data + size));
    return 0;
  }
  // The stream read whole, and in reads of 1 to 8 bytes.
  const Run whole = run(data, size, 0);
  check(whole.data.size() <= size);
  const Run cut = run(data, size, 1 + mode % 8);
  check(cut.data == whole.data);
  check(cut.output == whole.output);
  return 0;
}
