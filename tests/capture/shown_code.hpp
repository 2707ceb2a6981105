#pragma once

#include <string>

namespace morvalen::testing {

// An unmanaged X window showing one code from qrencode at a known place, drawn
// and synced before the constructor returns; gone with this object.
class ShownCode {
 public:
  static constexpr int kModule = 4;
  ShownCode(const std::string& text, int x, int y, bool inverted = false);
  ~ShownCode();
  ShownCode(const ShownCode&) = delete;
  ShownCode& operator=(const ShownCode&) = delete;
  int side() const { return side_; }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  int side_ = 0;
};

int x_screen_width();

}  // namespace morvalen::testing
