#pragma once
// Searches of the raw command line for single options, before any pass has
// parsed it. Neither reads past COMMAND_LINE_SIZE characters.

// 1-based position of the first word equal to option; 0 when none, -1 when
// cmdline is null.
int cmdline_find_option_bool(const char *cmdline, const char *option);
// Copies the value of the last "option=value" word into buffer (at most
// bufsize - 1 characters, terminated when bufsize is non-zero); returns the
// value's full length, or -1 when the option never appears with "=".
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize);
