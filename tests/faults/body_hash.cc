/*
 * Runs two polynomial hashes side by side, each modulo 2^61 - 1 with its own random base, and
 * mixes them with the length into 64 bits. State carries over between calls to add, so piece
 * boundaries don't matter but byte order does. Values compare only within one process.
 */
#include "faults/body_hash.h"

#include <random>

namespace faults {
namespace {

constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

// GCC's 128-bit integer: the product of two field elements before reduction.
__extension__ typedef unsigned __int128 Product;

std::uint64_t multiply(std::uint64_t left, std::uint64_t right) {
  const Product product = static_cast<Product>(left) * right;
  // 2^61 leaves remainder 1, so the high bits can be added to the low ones. With both factors
  // below kPrime the sum stays below twice kPrime, and one subtraction reduces it.
  std::uint64_t folded =
      static_cast<std::uint64_t>(product & kPrime) + static_cast<std::uint64_t>(product >> 61);
  return folded >= kPrime ? folded - kPrime : folded;
}

struct Key {
  std::uint64_t first;
  std::uint64_t second;
};

const Key& key() {
  static const Key chosen = [] {
    std::random_device device;
    std::mt19937_64 random((static_cast<std::uint64_t>(device()) << 32) ^ device());
    std::uniform_int_distribution<std::uint64_t> base(256, kPrime - 1);
    return Key{base(random), base(random)};
  }();
  return chosen;
}

std::uint64_t step(std::uint64_t state, std::uint64_t base, unsigned char byte) {
  // +1 so that NUL bytes count.
  const std::uint64_t next = multiply(state, base) + byte + 1;
  return next >= kPrime ? next - kPrime : next;
}

}  // namespace

void BodyHash::add(std::string_view bytes) {
  const Key& bases = key();
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    first_ = step(first_, bases.first, byte);
    second_ = step(second_, bases.second, byte);
  }
  size_ += bytes.size();
}

std::uint64_t BodyHash::value() const {
  // second_ is below 2^61, so the left shift loses no bits.
  return first_ ^ (second_ << 3) ^ (second_ >> 58) ^ (static_cast<std::uint64_t>(size_) << 40);
}

std::uint64_t body_hash(std::string_view bytes) {
  BodyHash hash;
  hash.add(bytes);
  return hash.value();
}

}  // namespace faults
