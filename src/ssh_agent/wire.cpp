/*
 * Reads and writes big-endian integers and length-prefixed strings. The reader moves a position
 * over a buffer it does not own, and the writer appends to its own vector.
 */
#include "ssh_agent/wire.hpp"

namespace morvalen::ssh_agent {

std::uint32_t read_be32(const std::uint8_t* p) {
  // Each byte is widened before the shift, since 0x80 shifted by 24 would not fit a signed int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::optional<std::uint8_t> WireReader::u8() {
  if (remaining() < 1) return std::nullopt;
  return bytes_[pos_++];
}

std::optional<std::uint32_t> WireReader::u32() {
  if (remaining() < 4) return std::nullopt;
  const auto value = read_be32(bytes_.data() + pos_);
  pos_ += 4;
  return value;
}

std::optional<ByteView> WireReader::string() {
  if (remaining() < 4) return std::nullopt;
  const std::uint32_t length = read_be32(bytes_.data() + pos_);
  // Subtracting from what remains avoids the overflow that 4 + length could cause. For 00 00 00 03
  // 61 62 63, 7 - 4 covers 3, and the position ends at 7.
  if (remaining() - 4 < length) return std::nullopt;
  const ByteView value = bytes_.subspan(pos_ + 4, length);
  pos_ += 4 + std::size_t{length};
  return value;
}

void WireWriter::u32(std::uint32_t value) {
  out_.push_back(static_cast<std::uint8_t>(value >> 24));
  out_.push_back(static_cast<std::uint8_t>(value >> 16));
  out_.push_back(static_cast<std::uint8_t>(value >> 8));
  out_.push_back(static_cast<std::uint8_t>(value));
}

void WireWriter::string(ByteView bytes) {
  u32(static_cast<std::uint32_t>(bytes.size()));
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void WireWriter::string(std::string_view text) {
  string(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace morvalen::ssh_agent
