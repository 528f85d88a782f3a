#pragma once
// Port I/O.
#include <korva/types.h>

inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline void outw(u16 v, u16 port) { asm volatile("outw %0, %1" ::"a"(v), "Nd"(port)); }
inline void outl(u32 v, u16 port) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }
inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
inline u16 inw(u16 port)
{
	u16 v;
	asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
inline u32 inl(u16 port)
{
	u32 v;
	asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
inline void readl_writel_barrier() { asm volatile("" ::: "memory"); }
inline u32 readl(const volatile void *addr) { return *static_cast<const volatile u32 *>(addr); }
inline void writel(u32 v, volatile void *addr) { *static_cast<volatile u32 *>(addr) = v; }
// 1 when the length bytes at io_addr equal signature (or length is 0).
int check_signature(const volatile void *io_addr, const unsigned char *signature, int length);
