#pragma once
// The kernel's printf engine.
#include <korva/compiler.h>
#include <korva/types.h>

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

extern const char hex_asc[];
extern const char hex_asc_upper[];
inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
