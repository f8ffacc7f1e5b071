#pragma once

// The hash of the embedded asset table's perfect-hash map. The build-time generator and the run-time
// lookup both include this header, so the two can never disagree about where a key lives.
//
// Why a perfect hash and not a sorted array with binary search, for a few dozen keys: the table's
// lookup is held to one hash and one key comparison, allocating nothing, and the layout costs nothing
// at run time because the generator computes it once per build. A sorted array would save only the
// ~40 lines here and the generator's placement loop, at log2(n) key comparisons a request.

#include <cstdint>
#include <string_view>

namespace vir::asset_key_hash {

constexpr std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// FNV-1a over the key, seeded, with a final mix so that every output bit depends on every input bit.
constexpr std::uint64_t hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix(seed);
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return mix(h);
}

struct KeyHash {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

constexpr KeyHash split(std::uint64_t h, std::uint32_t bucket_count) {
  const std::uint64_t second = mix(h ^ 0x9e3779b97f4a7c15ULL);
  return KeyHash{static_cast<std::uint32_t>((h >> 32) % bucket_count), static_cast<std::uint32_t>(h),
                 static_cast<std::uint32_t>(second)};
}

// The slot of a key in a table of `size` slots, given its bucket's displacements (both below `size`).
constexpr std::uint32_t slot(KeyHash k, std::uint32_t d1, std::uint32_t d2, std::uint32_t size) {
  const std::uint64_t n = size;
  return static_cast<std::uint32_t>(((k.f1 % n) * d1 + k.f2 % n + d2) % n);
}

}  // namespace vir::asset_key_hash
