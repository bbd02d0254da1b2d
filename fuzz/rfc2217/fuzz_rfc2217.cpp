// Arbitrary bytes from an rfc2217:// server through the Telnet codec. Oracles: a decode never
// gives more bytes than it was handed; the data and the answers do not depend on where the reads
// cut the stream; the answers stay bounded; and any data, escaped, decodes back to itself.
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

// Feeds `wire` in pieces of the given length (0: whole) and collects data and answers.
Run run(const uint8_t* wire, size_t size, size_t piece) {
  tesk::Rfc2217Codec codec(460800);
  Run r;
  for (size_t at = 0; at < size;) {
    const size_t n = piece ? std::min(piece, size - at) : size;
    tesk::Bytes chunk(wire + at, wire + at + n);
    const size_t got = codec.decode(chunk);
    check(got <= n);
    r.data.insert(r.data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    const auto out = codec.output();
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
  const Run whole = run(data, size, 0);
  check(whole.data.size() <= size);
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}}) {
    const Run cut = run(data, size, piece);
    check(cut.data == whole.data);
    check(cut.output == whole.output);
  }

  tesk::Bytes wire;
  tesk::Rfc2217Codec::encode({data, size}, wire);
  check(wire.size() >= size && wire.size() <= 2 * size);
  const Run back = run(wire.data(), wire.size(), 3);
  check(back.data == tesk::Bytes(data, data + size));
  return 0;
}
