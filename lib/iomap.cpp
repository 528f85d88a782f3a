// Register accessors that take a port-or-memory cookie, and block copies
// to device memory.
#include <asm/io.h>
#include <korva/bug.h>
#include <korva/iomap.h>
#include <korva/printk.h>

namespace {
// A broken driver would flood the log; the first few reports say enough.
int bad_io_reports = 10;

unsigned long cookie(const volatile void *addr) { return reinterpret_cast<unsigned long>(addr); }

// Runs the port or the memory form of an access, or reports the cookie.
template <typename Port, typename Mem>
void io_dispatch(const volatile void *addr, const char *what, Port port_op, Mem mem_op)
{
	unsigned long c = cookie(addr);
	if (c >= PIO_RESERVED)
		mem_op();
	else if (c > PIO_OFFSET)
		port_op(static_cast<u16>(c & PIO_MASK));
	else
		bad_io_access(c, what);
}

template <typename T> T mmio_load(const volatile void *addr) { return *static_cast<const volatile T *>(addr); }
template <typename T> void mmio_store(T v, volatile void *addr) { *static_cast<volatile T *>(addr) = v; }
} // namespace

void bad_io_access(unsigned long port, const char *access)
{
	if (bad_io_reports <= 0)
		return;
	bad_io_reports--;
	WARN(1, KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
}

u8 ioread8(const volatile void *addr)
{
	u8 v = 0xff;
	io_dispatch(addr, "return inb(port)", [&](u16 p) { v = inb(p); }, [&] { v = mmio_load<u8>(addr); });
	return v;
}

u16 ioread16(const volatile void *addr)
{
	u16 v = 0xffff;
	io_dispatch(addr, "return inw(port)", [&](u16 p) { v = inw(p); }, [&] { v = mmio_load<u16>(addr); });
	return v;
}

u16 ioread16be(const volatile void *addr)
{
	u16 v = 0xffff;
	io_dispatch(
		addr, "return pio_read16be(port)", [&](u16 p) { v = __builtin_bswap16(inw(p)); },
		[&] { v = __builtin_bswap16(mmio_load<u16>(addr)); });
	return v;
}

u32 ioread32(const volatile void *addr)
{
	u32 v = 0xffffffffu;
	io_dispatch(addr, "return inl(port)", [&](u16 p) { v = inl(p); }, [&] { v = mmio_load<u32>(addr); });
	return v;
}

u32 ioread32be(const volatile void *addr)
{
	u32 v = 0xffffffffu;
	io_dispatch(
		addr, "return pio_read32be(port)", [&](u16 p) { v = __builtin_bswap32(inl(p)); },
		[&] { v = __builtin_bswap32(mmio_load<u32>(addr)); });
	return v;
}

void iowrite8(u8 val, volatile void *addr)
{
	io_dispatch(addr, "outb(val,port)", [&](u16 p) { outb(val, p); }, [&] { mmio_store<u8>(val, addr); });
}

void iowrite16(u16 val, volatile void *addr)
{
	io_dispatch(addr, "outw(val,port)", [&](u16 p) { outw(val, p); }, [&] { mmio_store<u16>(val, addr); });
}

void iowrite16be(u16 val, volatile void *addr)
{
	io_dispatch(
		addr, "pio_write16be(val,port)", [&](u16 p) { outw(__builtin_bswap16(val), p); },
		[&] { mmio_store<u16>(__builtin_bswap16(val), addr); });
}

void iowrite32(u32 val, volatile void *addr)
{
	io_dispatch(addr, "outl(val,port)", [&](u16 p) { outl(val, p); }, [&] { mmio_store<u32>(val, addr); });
}

void iowrite32be(u32 val, volatile void *addr)
{
	io_dispatch(
		addr, "pio_write32be(val,port)", [&](u16 p) { outl(__builtin_bswap32(val), p); },
		[&] { mmio_store<u32>(__builtin_bswap32(val), addr); });
}

// String port instructions move count units between memory and one port.
#define IO_STRING_IN(name, insn)                                                                 \
	static void name(u16 port, void *dst, unsigned long count)                               \
	{                                                                                        \
		asm volatile("rep " insn : "+D"(dst), "+c"(count) : "d"(port) : "memory");       \
	}
#define IO_STRING_OUT(name, insn)                                                                \
	static void name(u16 port, const void *src, unsigned long count)                         \
	{                                                                                        \
		asm volatile("rep " insn : "+S"(src), "+c"(count) : "d"(port) : "memory");       \
	}
IO_STRING_IN(port_insb, "insb")
IO_STRING_IN(port_insw, "insw")
IO_STRING_IN(port_insl, "insl")
IO_STRING_OUT(port_outsb, "outsb")
IO_STRING_OUT(port_outsw, "outsw")
IO_STRING_OUT(port_outsl, "outsl")

namespace {
template <typename T> void mmio_read_rep(const volatile void *addr, void *dst, unsigned long count)
{
	T *d = static_cast<T *>(dst);
	while (count--)
		*d++ = mmio_load<T>(addr);
}
template <typename T> void mmio_write_rep(volatile void *addr, const void *src, unsigned long count)
{
	const T *s = static_cast<const T *>(src);
	while (count--)
		mmio_store<T>(*s++, addr);
}
} // namespace

void ioread8_rep(const volatile void *addr, void *dst, unsigned long count)
{
	io_dispatch(
		addr, "insb(port,dst,count)", [&](u16 p) { port_insb(p, dst, count); },
		[&] { mmio_read_rep<u8>(addr, dst, count); });
}

void ioread16_rep(const volatile void *addr, void *dst, unsigned long count)
{
	io_dispatch(
		addr, "insw(port,dst,count)", [&](u16 p) { port_insw(p, dst, count); },
		[&] { mmio_read_rep<u16>(addr, dst, count); });
}

void ioread32_rep(const volatile void *addr, void *dst, unsigned long count)
{
	io_dispatch(
		addr, "insl(port,dst,count)", [&](u16 p) { port_insl(p, dst, count); },
		[&] { mmio_read_rep<u32>(addr, dst, count); });
}

void iowrite8_rep(volatile void *addr, const void *src, unsigned long count)
{
	io_dispatch(
		addr, "outsb(port, src, count)", [&](u16 p) { port_outsb(p, src, count); },
		[&] { mmio_write_rep<u8>(addr, src, count); });
}

void iowrite16_rep(volatile void *addr, const void *src, unsigned long count)
{
	io_dispatch(
		addr, "outsw(port, src, count)", [&](u16 p) { port_outsw(p, src, count); },
		[&] { mmio_write_rep<u16>(addr, src, count); });
}

void iowrite32_rep(volatile void *addr, const void *src, unsigned long count)
{
	io_dispatch(
		addr, "outsl(port, src,count)", [&](u16 p) { port_outsl(p, src, count); },
		[&] { mmio_write_rep<u32>(addr, src, count); });
}

void *ioport_map(unsigned long port, unsigned int)
{
	if (port > PIO_MASK)
		return nullptr;
	return reinterpret_cast<void *>(port + PIO_OFFSET);
}

void ioport_unmap(void *) {}

void __ioread32_copy(void *to, const volatile void *from, size_t count)
{
	u32 *dst = static_cast<u32 *>(to);
	const volatile u32 *src = static_cast<const volatile u32 *>(from);
	for (size_t i = 0; i < count; i++)
		dst[i] = src[i];
}

void __iowrite32_copy(volatile void *to, const void *from, size_t count)
{
	// One string move: each unit is a single 32-bit store, ascending.
	unsigned long n = static_cast<u32>(count);
	volatile void *d = to;
	const void *s = from;
	asm volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

void __iowrite64_copy(volatile void *to, const void *from, size_t count)
{
	volatile u64 *dst = static_cast<volatile u64 *>(to);
	const u64 *src = static_cast<const u64 *>(from);
	for (size_t i = 0; i < count; i++)
		dst[i] = src[i];
}
