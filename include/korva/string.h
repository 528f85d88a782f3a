#pragma once
// String and memory primitives. memcpy, memmove and memset keep their plain
// names because the compiler emits calls to them.
#include <korva/compiler.h>
#include <korva/types.h>

KORVA_CLINK void *memcpy(void *dest, const void *src, size_t n);
KORVA_CLINK void *memmove(void *dest, const void *src, size_t n);
KORVA_CLINK void *memset(void *s, int c, size_t n);
KORVA_CLINK int memcmp(const void *a, const void *b, size_t n);
KORVA_CLINK int bcmp(const void *a, const void *b, size_t n);
KORVA_CLINK void *__memcpy(void *dest, const void *src, size_t n);
KORVA_CLINK void *__memmove(void *dest, const void *src, size_t n);
KORVA_CLINK void *__memset(void *s, int c, size_t n);
KORVA_CLINK unsigned long __memcpy_mcsafe(void *dst, const void *src, size_t len);

char *strcpy(char *dest, const char *src);
char *strncpy(char *dest, const char *src, size_t count);
char *stpcpy(char *dest, const char *src);
char *strcat(char *dest, const char *src);
char *strncat(char *dest, const char *src, size_t count);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t count);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t len);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
char *strpbrk(const char *cs, const char *ct);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strstr(const char *haystack, const char *needle);
char *strnstr(const char *s1, const char *s2, size_t len);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *addr, int c, size_t size);
void *memchr_inv(const void *start, int c, size_t bytes);
char *strsep(char **s, const char *delims);
char *skip_spaces(const char *str);
char *strim(char *s);
char *strreplace(char *s, char old, char replacement);
void memzero_explicit(void *s, size_t count);

ssize_t strscpy(char *dest, const char *src, size_t count);
ssize_t strscpy_pad(char *dest, const char *src, size_t count);
size_t strlcpy(char *dest, const char *src, size_t size);
size_t strlcat(char *dest, const char *src, size_t count);

bool sysfs_streq(const char *s1, const char *s2);
int match_string(const char *const *array, size_t n, const char *string);
int __sysfs_match_string(const char *const *array, size_t n, const char *str);

__noreturn void fortify_panic(const char *name);
