// A caller's buffer of a declared capacity with guard bytes behind it, for the
// checks that no byte is written past a declared capacity. Header only and
// free of the test framework, so the fuzz targets use it too.
#ifndef ZELVAR_TESTS_SUPPORT_GUARDED_H
#define ZELVAR_TESTS_SUPPORT_GUARDED_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvar::test {

class GuardedBuffer {
 public:
  static constexpr std::size_t kGuardSize = 64;
  static constexpr std::uint8_t kGuardByte = 0xC7;

  // `capacity` usable bytes, each set to `fill`, followed by the guard.
  explicit GuardedBuffer(std::size_t capacity, std::uint8_t fill = 0x5A)
      : capacity_(capacity), bytes_(capacity + kGuardSize, kGuardByte) {
    std::fill(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(capacity), fill);
  }

  std::uint8_t* Data() { return bytes_.data(); }
  char* Chars() { return reinterpret_cast<char*>(bytes_.data()); }
  const std::uint8_t* Data() const { return bytes_.data(); }
  std::size_t Capacity() const { return capacity_; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  // No byte behind the capacity changed.
  bool GuardIntact() const {
    return std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(capacity_), bytes_.end(),
                       [](std::uint8_t b) { return b == kGuardByte; });
  }
  // Bytes [from, to) all equal `value`.
  bool AllEqual(std::size_t from, std::size_t to, std::uint8_t value) const {
    return std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(to),
                       [value](std::uint8_t b) { return b == value; });
  }

 private:
  std::size_t capacity_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_SUPPORT_GUARDED_H
