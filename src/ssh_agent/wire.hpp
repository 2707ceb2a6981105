#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace morvalen::ssh_agent {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Reads the SSH wire format; every read checks the length first and a failed read
// leaves the reader where it was.
class WireReader {
 public:
  explicit WireReader(ByteView bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<ByteView> string();  // u32 length, then the bytes

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

class WireWriter {
 public:
  void u8(std::uint8_t value) { out_.push_back(value); }
  void u32(std::uint32_t value);
  void string(ByteView bytes);
  void string(std::string_view text);

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

std::uint32_t read_be32(const std::uint8_t* p);

}  // namespace morvalen::ssh_agent
