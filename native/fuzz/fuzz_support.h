#pragma once

// What every fuzz target shares: a property check that stops the run with a message the fuzzer keeps
// beside the input that broke it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vir::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "property violated: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vir::fuzz

#define VIR_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::vir::fuzz::property_failed(#condition, __FILE__, __LINE__))
