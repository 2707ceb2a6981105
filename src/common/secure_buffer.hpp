#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace morvalen {

// Owns secret bytes and zeroes them on replace and destruction. It never grows in
// place, so no unwiped copy is left behind by a reallocation.
class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::size_t size);
  explicit SecureBuffer(std::span<const std::uint8_t> bytes);
  static SecureBuffer from_text(std::string_view text);

  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer();

  SecureBuffer clone() const { return SecureBuffer(span()); }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }

  void assign(std::span<const std::uint8_t> bytes);
  void wipe();  // zeroes and releases

  bool equals(std::span<const std::uint8_t> other) const;  // constant time for equal lengths

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Zeroes memory in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t size);

}  // namespace morvalen
