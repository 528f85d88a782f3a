// Kernel side of the compression libraries: the conditions their user-space
// objects run under, and the few C-library symbols they refer to.
#include "decompress_libs.h"
#include <asm/fpu/api.h>
#include <asm/processor.h>
#include <korva/bug.h>
#include <korva/printk.h>

namespace {
constexpr u32 MSR_FS_BASE = 0xc0000100;
constexpr unsigned long X86_EFLAGS_IF = 1ul << 9;

// The objects were built with the stack protector, which keeps its guard
// word at %fs:0x28; FS points here for the duration of a call.
struct lib_tls_area {
	u64 unused[5];
	u64 stack_guard;
	u64 pad[2];
};
static_assert(__builtin_offsetof(lib_tls_area, stack_guard) == 0x28);

alignas(64) lib_tls_area lib_tls;
bool libs_ready;
int lib_call_depth;
unsigned long lib_call_flags;

unsigned long irq_save()
{
	unsigned long flags;
	asm volatile("pushfq\n\tpopq %0\n\tcli" : "=r"(flags)::"memory");
	return flags;
}

void irq_restore(unsigned long flags)
{
	if (flags & X86_EFLAGS_IF)
		asm volatile("sti" ::: "memory");
	else
		asm volatile("cli" ::: "memory");
}
} // namespace

// User-space code expects the stack 16-byte aligned at a call; the kernel
// keeps it only 8-byte aligned.
extern "C" long decompress_call_aligned(const void *fn, unsigned long a1, unsigned long a2,
					unsigned long a3, unsigned long a4, unsigned long a5);
asm(".pushsection .text\n"
    ".globl decompress_call_aligned\n"
    ".type decompress_call_aligned, @function\n"
    "decompress_call_aligned:\n"
    "	pushq %rbp\n"
    "	movq %rsp, %rbp\n"
    "	andq $-16, %rsp\n"
    "	movq %rdi, %rax\n"
    "	movq %rsi, %rdi\n"
    "	movq %rdx, %rsi\n"
    "	movq %rcx, %rdx\n"
    "	movq %r8, %rcx\n"
    "	movq %r9, %r8\n"
    "	call *%rax\n"
    "	leave\n"
    "	ret\n"
    ".size decompress_call_aligned, . - decompress_call_aligned\n"
    ".popsection\n");

// liblzma selects its CRC routine in a constructor; the image has no
// constructor pass, so the build moves such entries into this section and
// they run before the first library call.
typedef void (*lib_ctor_fn)(void);
extern "C" const lib_ctor_fn __start_decompress_lib_ctors[] __attribute__((weak));
extern "C" const lib_ctor_fn __stop_decompress_lib_ctors[] __attribute__((weak));

long decompress_lib_call_raw(const void *fn, unsigned long a1, unsigned long a2, unsigned long a3,
			     unsigned long a4, unsigned long a5)
{
	// The red zone the libraries use below the stack pointer would be
	// overwritten by an interrupt frame: none may arrive during the call.
	unsigned long flags = irq_save();
	BUG_ON(lib_call_depth);
	lib_call_depth++;
	lib_call_flags = flags;
	kernel_fpu_begin();
	u64 saved_fs = rdmsr(MSR_FS_BASE);
	wrmsr(MSR_FS_BASE, reinterpret_cast<u64>(&lib_tls));
	if (!lib_tls.stack_guard)
		lib_tls.stack_guard = rdtsc() | 0x100; // never zero, never a NUL-terminated prefix
	if (unlikely(!libs_ready)) {
		libs_ready = true;
		for (const lib_ctor_fn *c = __start_decompress_lib_ctors; c < __stop_decompress_lib_ctors; c++)
			decompress_call_aligned(reinterpret_cast<const void *>(*c), 0, 0, 0, 0, 0);
	}
	long r = decompress_call_aligned(fn, a1, a2, a3, a4, a5);
	wrmsr(MSR_FS_BASE, saved_fs);
	kernel_fpu_end();
	lib_call_depth--;
	irq_restore(flags);
	return r;
}

decompress_lib_callback_scope::decompress_lib_callback_scope() : flags(lib_call_flags)
{
	if (lib_call_depth)
		irq_restore(flags);
}

decompress_lib_callback_scope::~decompress_lib_callback_scope()
{
	if (lib_call_depth)
		asm volatile("cli" ::: "memory");
}

// The libraries fall back on these only when no allocation hook is set; the
// decoders always set one.
extern "C" void *malloc(size_t size)
{
	WARN_ONCE(1, "compression library called malloc(%zu)\n", size);
	return nullptr;
}

extern "C" void *calloc(size_t nmemb, size_t size)
{
	WARN_ONCE(1, "compression library called calloc(%zu, %zu)\n", nmemb, size);
	return nullptr;
}

extern "C" void free(void *p) { WARN_ONCE(p, "compression library called free(%p)\n", p); }

extern "C" __noreturn void __stack_chk_fail(void)
{
	panic("stack-protector: stack is corrupted in a compression library call");
}
