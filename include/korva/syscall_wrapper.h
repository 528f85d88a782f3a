#pragma once
// The system-call tables hold wrappers that take the saved registers; the
// calls themselves take typed arguments. SYSCALL_WRAPPER_64 and
// SYSCALL_WRAPPER_IA32 generate the table's wrapper for a typed call from
// its signature, so argument order and conversion live in one place:
// integers are truncated to their type (a 32-bit caller's upper halves are
// never looked at), user pointers are built from the register's value.
#include <asm/ptrace.h>
#include <korva/kstd.h>
#include <korva/user_ptr.h>

namespace syscall_args {
template <typename T> struct convert {
	static T from(unsigned long v) { return static_cast<T>(v); }
};
template <typename T> struct convert<user_ptr<T>> {
	static user_ptr<T> from(unsigned long v) { return user_ptr<T>::from_addr(v); }
};

// The registers that carry arguments 1 to 6.
inline unsigned long x64(const pt_regs *r, unsigned i)
{
	const unsigned long v[6] = {r->di, r->si, r->dx, r->r10, r->r8, r->r9};
	return v[i];
}
inline unsigned long ia32(const pt_regs *r, unsigned i)
{
	const unsigned long v[6] = {r->bx, r->cx, r->dx, r->si, r->di, r->bp};
	return static_cast<u32>(v[i]);
}

template <unsigned long (*Reg)(const pt_regs *, unsigned), typename... A, unsigned... I>
long call(long (*fn)(A...), const pt_regs *regs, kstd::index_sequence<I...>)
{
	return fn(convert<A>::from(Reg(regs, I))...);
}

template <unsigned long (*Reg)(const pt_regs *, unsigned), typename... A>
long call(long (*fn)(A...), const pt_regs *regs)
{
	static_assert(sizeof...(A) <= 6, "a system call takes at most six arguments");
	return call<Reg>(fn, regs, kstd::make_index_sequence<sizeof...(A)>{});
}
} // namespace syscall_args

// The wrapper gets the table's symbol through an assembler name, so that it
// does not join the typed call's overload set (which would make `fn`
// ambiguous where both are visible).
#define SYSCALL_WRAPPER(sym, wrap, reg, fn)                                                      \
	long wrap(const pt_regs *regs) __asm__(sym);                                             \
	long wrap(const pt_regs *regs) { return syscall_args::call<reg>(fn, regs); }
#define SYSCALL_WRAPPER_64(name, fn)                                                             \
	SYSCALL_WRAPPER("__x64_sys_" #name, __x64_wrapper_##name, syscall_args::x64, fn)
#define SYSCALL_WRAPPER_IA32(name, fn)                                                           \
	SYSCALL_WRAPPER("__ia32_sys_" #name, __ia32_wrapper_##name, syscall_args::ia32, fn)
#define COMPAT_SYSCALL_WRAPPER_IA32(name, fn)                                                    \
	SYSCALL_WRAPPER("__ia32_compat_sys_" #name, __ia32_compat_wrapper_##name, syscall_args::ia32, fn)
