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
// Binary printf: vbin_printf packs the arguments of fmt into 32-bit words
// (returning the number of words the whole packing needs), bstr_printf later
// formats them with the same fmt.
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...) __printf(3, 4);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

int vsscanf(const char *buf, const char *fmt, va_list args) __scanf(2, 0);
int sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);

// The argument of %pV: a nested format and its arguments.
struct va_format {
	const char *fmt;
	va_list *va;
};

// Plain %p prints a keyed hash of the address, never the address. The key
// is filled by initialize_ptr_random (an early initcall); until then a
// placeholder is printed. debug_boot_weak_hash switches to a keyless hash.
// kptr_restrict is the policy of %pK: 0 hashed, 1 raw for privileged
// readers, 2 zeros.
extern int kptr_restrict;
extern int debug_boot_weak_hash;
int initialize_ptr_random(void);

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

extern const char hex_asc[];
extern const char hex_asc_upper[];
inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
