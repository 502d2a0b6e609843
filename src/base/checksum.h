// A running 64-bit checksum of values, for telling whether the inputs of a
// stored file are those of the present run. Not cryptographic: it guards
// against changed inputs, not against forged files.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace tarsil::base {

class Checksum {
 public:
  static constexpr std::uint64_t initial = 0x6a09e667f3bcc908ULL;

  // Continues from an earlier value (initial for a new checksum).
  explicit Checksum(std::uint64_t start = initial) : h_(start) {}

  template <class T>
    requires std::is_trivially_copyable_v<T>
  void add(const T& v) {
    add_bytes(&v, sizeof(T));
  }
  template <class T>
  void add(std::span<const T> v) {
    add(static_cast<std::uint64_t>(v.size()));
    add_bytes(v.data(), v.size_bytes());
  }
  void add_text(std::string_view s) {
    add(static_cast<std::uint64_t>(s.size()));
    add_bytes(s.data(), s.size());
  }
  std::uint64_t value() const { return h_; }

  // The bytes 8 at a time, each word mixed in by a multiply and a shift.
  void add_bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (; n >= 8; n -= 8, b += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, b, 8);
      mix(w);
    }
    if (n > 0) {
      std::uint64_t w = 0;
      std::memcpy(&w, b, n);
      mix(w ^ (std::uint64_t{n} << 56));
    }
  }

 private:
  void mix(std::uint64_t w) {
    h_ ^= w;
    h_ *= 0x9e3779b97f4a7c15ULL;
    h_ ^= h_ >> 29;
  }
  std::uint64_t h_;
};

}  // namespace tarsil::base
