// Fuzzes the reading of D-Bus messages, which come from the bus or the service manager: a
// message either decodes or is refused, never read past its end, and one that decodes encodes
// again to a message that decodes to the same fields. Its body is walked by its signature.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "run-kadence/bus/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kadence::bus::Decode;
  using kadence::bus::Encode;
  using kadence::bus::Message;
  using kadence::bus::MessageSize;
  const std::string_view bytes = fuzz::AsText(data, size);
  if (bytes.size() >= 16) {
    const kadence::Result<size_t> total = MessageSize(bytes.substr(0, 16));
    if (total) FUZZ_CHECK(*total >= 16);
  }
  const kadence::Result<Message> m = Decode(bytes);
  if (!m) return 0;
  FUZZ_CHECK(m->serial != 0);

  // The body read by its own signature: its types in a row are a struct's at offset 0.
  if (!m->signature.empty()) {
    kadence::bus::Reader r(m->body, m->bigEndian);
    if (r.Skip("(" + m->signature + ")")) FUZZ_CHECK(r.position() <= m->body.size());
  }

  if (m->bigEndian) return 0;  // written back little-endian, the body's bytes would differ
  const kadence::Result<Message> again = Decode(Encode(*m));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->type == m->type && again->serial == m->serial &&
             again->replySerial == m->replySerial && again->path == m->path &&
             again->interface == m->interface && again->member == m->member &&
             again->errorName == m->errorName && again->sender == m->sender &&
             again->destination == m->destination && again->signature == m->signature &&
             again->body == m->body);
  return 0;
}
