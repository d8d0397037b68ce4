// Small helpers for the provider's log lines.
#pragma once

namespace ksp {

// A caller's text as it may appear in a log line: a null pointer is shown, never read.
inline const wchar_t* shown(const wchar_t* text) { return text != nullptr ? text : L"(null)"; }

}  // namespace ksp
