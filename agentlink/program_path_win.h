// The executable path of the hosting process and the wide -> UTF-8 conversion the Windows modules
// use for every text they send to the agent or write to a log.
#pragma once

#include <cstddef>

namespace agentlink {

// Converts the zero-terminated wide text to UTF-8 into out (capacity bytes, always zero-terminated
// when capacity > 0). Characters outside ASCII become their UTF-8 bytes, a lone surrogate becomes
// U+FFFD. Returns false when the whole text does not fit; out then holds the whole characters that
// fit, never half of one.
bool utf8_from_wide(const wchar_t* text, char* out, std::size_t capacity) noexcept;

// Room for the longest program path: 512 UTF-16 units, each at most 3 UTF-8 bytes, and the zero.
inline constexpr std::size_t PROGRAM_PATH_CAPACITY = 512 * 3 + 1;

// The full path of the process executable (asked for with 512 wide characters; the system cuts a
// longer one), as UTF-8. When the system cannot report it the result is the empty text.
void program_path_utf8(char (&out)[PROGRAM_PATH_CAPACITY]) noexcept;

}  // namespace agentlink
