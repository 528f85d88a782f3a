#pragma once
// Mount-option style token matching with "%" captures, and wildcards.
#include <korva/types.h>

constexpr int MAX_OPT_ARGS = 3;

// A slice of the string being parsed; not NUL-terminated.
struct substring_t {
	char *from;
	char *to;
};

// One row of a match table; a row whose pattern is NULL ends the table and
// matches anything.
struct match_token {
	int token;
	const char *pattern;
};
typedef struct match_token match_table_t[];

int match_token(char *s, const struct match_token *table, substring_t args[]);
int match_int(substring_t *s, int *result);
int match_u64(substring_t *s, u64 *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);
