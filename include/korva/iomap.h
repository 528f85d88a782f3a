#pragma once
// One cookie for device registers behind either an I/O port or a memory
// mapping, so that a driver is written once for both: a cookie at or above
// PIO_RESERVED is a kernel virtual address, one above PIO_OFFSET a port
// (the cookie's low 16 bits), anything else is invalid.
#include <korva/types.h>

constexpr unsigned long PIO_OFFSET = 0x10000ul;
constexpr unsigned long PIO_MASK = 0x0fffful;
constexpr unsigned long PIO_RESERVED = 0x40000ul;

u8 ioread8(const volatile void *addr);
u16 ioread16(const volatile void *addr);
u16 ioread16be(const volatile void *addr);
u32 ioread32(const volatile void *addr);
u32 ioread32be(const volatile void *addr);
void iowrite8(u8 val, volatile void *addr);
void iowrite16(u16 val, volatile void *addr);
void iowrite16be(u16 val, volatile void *addr);
void iowrite32(u32 val, volatile void *addr);
void iowrite32be(u32 val, volatile void *addr);

void ioread8_rep(const volatile void *addr, void *dst, unsigned long count);
void ioread16_rep(const volatile void *addr, void *dst, unsigned long count);
void ioread32_rep(const volatile void *addr, void *dst, unsigned long count);
void iowrite8_rep(volatile void *addr, const void *src, unsigned long count);
void iowrite16_rep(volatile void *addr, const void *src, unsigned long count);
void iowrite32_rep(volatile void *addr, const void *src, unsigned long count);

void bad_io_access(unsigned long port, const char *access);

void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);

// Consecutive device words, each exactly one access of its width, in
// ascending address order.
void __ioread32_copy(void *to, const volatile void *from, size_t count);
void __iowrite32_copy(volatile void *to, const void *from, size_t count);
void __iowrite64_copy(volatile void *to, const void *from, size_t count);
