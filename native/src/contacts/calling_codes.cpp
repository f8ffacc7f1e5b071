#include "contacts/calling_codes.h"

#include <algorithm>
#include <array>

namespace vir::calling_codes {
namespace {

// Zones 1 and 7 are one digit, these codes two digits, every other code three digits
// (docs/calling-codes.md lists them all).
constexpr std::array<std::string_view, 44> kTwoDigitCodes = {
    "20", "27", "30", "31", "32", "33", "34", "36", "39", "40", "41", "43", "44", "45", "46",
    "47", "48", "49", "51", "52", "53", "54", "55", "56", "57", "58", "60", "61", "62", "63",
    "64", "65", "66", "81", "82", "84", "86", "90", "91", "92", "93", "94", "95", "98",
};

// The codes of which some region's national number pattern admits a leading 0, from libphonenumber's
// metadata (libphonenumber-js 1.13.18, metadata.max.json); the web side names the same set
// (packages/connector-sdk/src/phone.ts), and its tests derive it from that metadata.
constexpr std::array<std::string_view, 31> kNationalZeroCodes = {
    "39",  "47",  "62",  "66",  "81",  "82",  "91",  "225", "226", "227", "229",
    "241", "242", "247", "250", "267", "268", "359", "378", "501", "507", "598",
    "676", "679", "687", "800", "853", "881", "888", "974", "992",
};

template <std::size_t N>
bool holds(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// By the pair of first digits: a search reads the code of every number of every row.
constexpr std::array<bool, 100> kIsTwoDigitPair = [] {
  std::array<bool, 100> pairs{};
  for (std::string_view code : kTwoDigitCodes) pairs[(code[0] - '0') * 10 + (code[1] - '0')] = true;
  return pairs;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t code_length(std::string_view digits) {
  if (digits.starts_with('1') || digits.starts_with('7')) return 1;
  if (digits.size() < 2 || !is_digit(digits[0]) || !is_digit(digits[1])) return 3;
  return kIsTwoDigitPair[(digits[0] - '0') * 10 + (digits[1] - '0')] ? 2 : 3;
}

bool keeps_national_zero(std::string_view code) { return holds(kNationalZeroCodes, code); }

void drop_trunk_zero(std::string& digits) {
  const std::size_t length = code_length(digits);
  if (digits.size() <= length || digits[length] != '0') return;
  if (keeps_national_zero(std::string_view(digits).substr(0, length))) return;
  digits.erase(length, 1);
}

}  // namespace vir::calling_codes
