// The rolling diagnostic log of the Windows providers: one file a day under
// %USERPROFILE%\.korvalin\log, named rolling-log-<kind>-YYYY-MM-DD.log, where <kind> ("ksp" or
// "csp") is fixed per module at build time (add_rolling_log in ksp/CMakeLists.txt).
//
// Every line opens, appends to and closes the file; nothing is cached, nothing is locked, and a
// failure to log is silent. Lines are written as UTF-8 with CR LF line ends.
#pragma once

// Writes "YYYY-MM-DD HH:MM:SS message" as one line.
void log_line(const wchar_t* message);

// Writes the system's description of a Windows error code as a line of its own.
void log_system_message(unsigned long code);

// Formats into 1024 wide characters (a longer message is cut) and writes it with log_line.
// Use %ls for wide and %hs for narrow strings: a bare %s means different things in the two
// runtimes.
void log_format(const wchar_t* format, ...);
