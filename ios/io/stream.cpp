/*
 * Builds exact-length reads on top of read_some, for whichever stream implements it, and wraps a
 * stream in TLS.
 */
#include "ios/io/io.h"

namespace zelvor::ios::io {

void Stream::read_exact(void* buffer, std::size_t n, Deadline deadline) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    // Asks only for what is missing, so bytes after the n requested stay in the stream. One
    // deadline covers all rounds.
    std::size_t k = read_some(p + got, n - got, deadline);
    if (k == 0) throw connection_failed("The phone closed the connection.");
    got += k;
  }
}

Bytes Stream::read_exact(std::size_t n, Deadline deadline) {
  Bytes out(n);
  if (n) read_exact(out.data(), n, deadline);
  return out;
}

StreamPtr start_tls(StreamPtr inner, const TlsOptions& options, Deadline deadline) {
  return std::make_unique<TlsStream>(std::move(inner), options, deadline);
}

}  // namespace zelvor::ios::io
