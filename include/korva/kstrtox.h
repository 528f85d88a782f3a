#pragma once
// Number parsing.
#include <korva/types.h>

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
char *next_arg(char *args, char **param, char **val);
int get_option(char **str, int *pint);
