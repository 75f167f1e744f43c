// A hash of message bodies, keyed at random once per process: the checker
// keeps a body's hash instead of its bytes, and a tool under test cannot aim
// a corruption at a collision because it never learns the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace faults {

// A polynomial hash over two primes' fields, fed in any number of pieces.
// Two different strings of n bytes collide with a probability below n / 2^60.
class BodyHash {
 public:
  void add(std::string_view bytes);
  std::uint64_t value() const;
  std::size_t size() const { return size_; }

 private:
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::size_t size_ = 0;
};

std::uint64_t body_hash(std::string_view bytes);

}  // namespace faults
