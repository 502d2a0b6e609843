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

// A checksum of a set of items, the same whatever the order in which they
// are added: each item's own checksum is scrambled and the results are
// summed (an item given twice counts twice).
class SetChecksum {
 public:
  void add_item(std::uint64_t item) {
    sum_ += scramble(item);
    ++count_;
  }
  template <class... T>
  void add_values(const T&... v) {
    Checksum item;
    (item.add(v), ...);
    add_item(item.value());
  }
  std::uint64_t value() const {
    Checksum h;
    h.add(count_);
    h.add(sum_);
    return h.value();
  }

 private:
  // Spreads every bit of the item over the word before it is summed.
  static std::uint64_t scramble(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
  }
  std::uint64_t sum_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace tarsil::base
