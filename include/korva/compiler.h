#pragma once
// Attributes and small compiler helpers shared by all kernel code.

#define __init __attribute__((section(".init.text"), cold))
#define __initdata __attribute__((section(".init.data")))
#define __initconst __attribute__((section(".init.rodata")))
#define __head __attribute__((section(".head.text")))
#define __page_aligned_bss __attribute__((section(".bss..page_aligned"), aligned(4096)))
#define __page_aligned_data __attribute__((section(".data..page_aligned"), aligned(4096)))
#define __used __attribute__((used))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __noreturn __attribute__((noreturn))
#define __weak __attribute__((weak))
#define __always_inline inline __attribute__((always_inline))
#define noinline __attribute__((noinline))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __cold __attribute__((cold))
#define __maybe_unused __attribute__((unused))
#define __section(s) __attribute__((section(s)))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() asm volatile("" ::: "memory")

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)

#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))

// C linkage for symbols the compiler or assembly code reaches by name. In the
// host test build kernel library code is linked into an ordinary process, so
// these keep C++ linkage there and cannot clash with the host's C library.
#ifdef KORVA_HOST
#define KORVA_CLINK
#else
#define KORVA_CLINK extern "C"
#endif

// Loads a whole aligned word that may extend past the end of the object it
// starts in (never past its page). Checked builds must not flag that.
__attribute__((no_sanitize("address"))) static inline unsigned long
read_word_at_a_time(const void *p)
{
	unsigned long v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}
