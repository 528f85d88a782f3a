#pragma once
// Shell-style pattern matching: ?, *, [classes with ranges and !], \ quoting.
bool glob_match(const char *pat, const char *str);
