/*
 * Splits a UDP message that exceeds a size limit into pieces repeating its header, and joins such
 * pieces again. Splitting copies no payload, while joining gathers the pieces in a new buffer. The
 * defragger's id, slots and count describe one message at a time, so its pieces may arrive out of
 * order but not mixed with another's.
 */
#include "transport/hysteria/core/frag.h"

namespace drovane::transport::hysteria::core {

Result<std::vector<udpMessage>> fragUDPMessage(const udpMessage& m, std::size_t limit) {
  if (m.Size() <= limit) return std::vector<udpMessage>{m};
  if (limit <= m.HeaderSize()) return Fail(Error::New("udp message header does not fit in the datagram size"));
  const std::size_t room = limit - m.HeaderSize();
  // Rounds up: 3000 bytes with room for 1180 give 4179 / 1180 = 3 pieces of 1180, 1180 and 640.
  const std::size_t count = (m.Data.size() + room - 1) / room;
  // FragCount is 8 bits: more would wrap and the far end could never join them.
  if (count > 255) return Fail(Error::New("udp message needs too many fragments"));
  std::vector<udpMessage> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    udpMessage f = m;
    f.FragID = static_cast<std::uint8_t>(i);
    f.FragCount = static_cast<std::uint8_t>(count);
    const std::size_t off = i * room;
    f.Data = m.Data.subspan(off, std::min(room, m.Data.size() - off));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<udpMessage> defragger::Feed(udpMessage m) {
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.MsgID != msgID_) {
    // A new message: whatever was collected for the previous one goes.
    msgID_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    const std::uint8_t id = m.FragID;
    frags_[id] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  // Repeats are dropped, so count_ equals the number of filled slots.
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  const std::uint8_t id = m.FragID;
  // Copied, not moved, because m's header is reused for the joined message.
  frags_[id] = m;
  ++count_;
  if (count_ != frags_.size()) return std::nullopt;
  std::size_t total = 0;
  for (const auto& f : frags_) total += f->Data.size();
  auto joined = std::make_shared<std::vector<std::uint8_t>>();
  joined->reserve(total);
  for (const auto& f : frags_) joined->insert(joined->end(), f->Data.begin(), f->Data.end());
  udpMessage whole = std::move(m);
  whole.Data = *joined;
  whole.keep = joined;
  whole.FragID = 0;
  whole.FragCount = 1;
  return whole;
}

}  // namespace drovane::transport::hysteria::core
