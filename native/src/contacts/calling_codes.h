#pragma once

// Country calling codes as the phone rules need them: how long the code at the start of an
// international number is, and whether a 0 right after it is the trunk prefix of a national spelling.

#include <cstddef>
#include <string>
#include <string_view>

namespace vir::calling_codes {

// The length (1 to 3) of the code that `digits`, an international number without its "+", begins
// with. Codes are prefix-free, so the first two digits decide.
std::size_t code_length(std::string_view digits);

// Whether national significant numbers after this code may begin with 0 (Italy's "39": +39 06 …).
bool keeps_national_zero(std::string_view code);

// The one 0 right after the code of `digits` (an international number without its "+") dropped, when
// that code's national numbers never begin with 0: "49030…" ("+49 (0)30 …", "+49 030 …") gives
// "4930…". Any other digits stay as they are.
void drop_trunk_zero(std::string& digits);

}  // namespace vir::calling_codes
