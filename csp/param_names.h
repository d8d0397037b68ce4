// The log lines that name CryptoAPI parameter numbers, blob types and flags.
#pragma once

#include <windows.h>

namespace csp {

struct NamedValue {
    DWORD value;
    const wchar_t* name;
};

// The name of `value` in `table`, or null.
const wchar_t* name_of(const NamedValue* table, size_t count, DWORD value);

void log_prov_param(DWORD dwParam, DWORD dwFlags);
// pbData is the caller's buffer; for KP_MODE its first byte names the mode (null: no buffer to read).
void log_key_param(DWORD dwParam, const BYTE* pbData);
void log_hash_param(DWORD dwParam);

// CPExportKey's lines for its blob type and flags.
void log_blob_type(DWORD dwBlobType);
void log_export_flags(DWORD dwFlags);

}  // namespace csp
