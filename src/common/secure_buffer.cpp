/*
 * Holds secret bytes in a heap block whose pointer and size change together. Moves hand the block
 * over without copying it, and every release of a block goes through wipe(), which zeroes it
 * first.
 */
#include "common/secure_buffer.hpp"

#include <sodium.h>

#include <cstring>

namespace morvalen {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

SecureBuffer::SecureBuffer(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

SecureBuffer::SecureBuffer(std::span<const std::uint8_t> bytes) : SecureBuffer(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

SecureBuffer SecureBuffer::from_text(std::string_view text) {
  return SecureBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  // The moved pointer is already null; a size left behind would make span() and empty() describe
  // bytes that are gone.
  other.size_ = 0;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecureBuffer::~SecureBuffer() { wipe(); }

// The new copy is finished before the old block is wiped, so bytes may point into this same
// buffer.
void SecureBuffer::assign(std::span<const std::uint8_t> bytes) { *this = SecureBuffer(bytes); }

void SecureBuffer::wipe() {
  secure_wipe(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool SecureBuffer::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  return sodium_memcmp(data_.get(), other.data(), size_) == 0;
}

}  // namespace morvalen
