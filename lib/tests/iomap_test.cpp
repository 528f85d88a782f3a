// Port-or-memory register cookies (memory and invalid cookies: ports are
// tried in the image), block copies, and logical port ranges.
#include <korva/errno.h>
#include <korva/iomap.h>
#include <korva/ktest.h>
#include <korva/logic_pio.h>
#include <korva/string.h>

#include "log_capture.h"

KTEST(iomap, memory_cookies_load_and_store_one_register)
{
	alignas(8) volatile u8 reg[8] = {};
	volatile void *r = reg;
	iowrite32(0x11223344u, r);
	KEXPECT_EQ(reg[0], 0x44u);
	KEXPECT_EQ(ioread32(r), 0x11223344u);
	KEXPECT_EQ(ioread32be(r), 0x44332211u);
	KEXPECT_EQ(ioread16(r), 0x3344u);
	KEXPECT_EQ(ioread16be(r), 0x4433u);
	KEXPECT_EQ(ioread8(r), 0x44u);
	iowrite16be(0xabcd, r);
	KEXPECT_EQ(reg[0], 0xabu);
	KEXPECT_EQ(reg[1], 0xcdu);
	iowrite32be(0x01020304u, r);
	KEXPECT_EQ(reg[0], 1u);
	KEXPECT_EQ(reg[3], 4u);
	iowrite8(0x5a, r);
	iowrite16(0x1234, static_cast<volatile u8 *>(r) + 4);
	KEXPECT_EQ(reg[0], 0x5au);
	KEXPECT_EQ(reg[4], 0x34u);
	KEXPECT_EQ(reg[5], 0x12u);

	// The repeated forms hit the same register every time.
	u16 src[3] = {1, 2, 3}, dst[3] = {};
	iowrite16_rep(r, src, 3);
	KEXPECT_EQ(ioread16(r), 3u);
	ioread16_rep(r, dst, 3);
	for (u16 v : dst)
		KEXPECT_EQ(v, 3u);
	u32 w[2] = {7, 9}, wd[2] = {};
	iowrite32_rep(r, w, 2);
	ioread32_rep(r, wd, 2);
	KEXPECT_EQ(wd[0], 9u);
	KEXPECT_EQ(wd[1], 9u);
	u8 b[4] = {4, 5, 6, 7}, bd[2] = {};
	iowrite8_rep(r, b, 4);
	ioread8_rep(r, bd, 2);
	KEXPECT_EQ(bd[0], 7u);
	KEXPECT_EQ(bd[1], 7u);
}

KTEST(iomap, block_copies_walk_upwards)
{
	alignas(8) u32 dev[6] = {10, 11, 12, 13, 14, 15};
	u32 out[6] = {};
	__ioread32_copy(out, dev, 5);
	KEXPECT_EQ(out[0], 10u);
	KEXPECT_EQ(out[4], 14u);
	KEXPECT_EQ(out[5], 0u);
	const u32 in[3] = {0xa, 0xb, 0xc};
	__iowrite32_copy(dev, in, 3);
	KEXPECT_EQ(dev[0], 0xau);
	KEXPECT_EQ(dev[2], 0xcu);
	KEXPECT_EQ(dev[3], 13u);
	alignas(8) u64 dev64[3] = {};
	const u64 in64[2] = {0x1122334455667788ull, 0x99ull};
	__iowrite64_copy(dev64, in64, 2);
	KEXPECT_EQ(dev64[0], 0x1122334455667788ull);
	KEXPECT_EQ(dev64[1], 0x99ull);
	KEXPECT_EQ(dev64[2], 0ull);
}

KTEST(iomap, port_cookies)
{
	KEXPECT_EQ(ioport_map(0x10000, 1), nullptr);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(ioport_map(0x3f8, 8)), 0x103f8ul);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(ioport_map(0xffff, 1)), 0x1fffful);
	ioport_unmap(ioport_map(0x3f8, 8));
}

// The report countdown is per boot: this is the only case that spends it.
KTEST(iomap, invalid_cookies_are_reported_ten_times)
{
	static log_capture cap;
	alignas(4) u8 buf[4] = {};
	struct {
		unsigned long cookie;
		unsigned long want; // all ones of the width, or 0 for a write
		int op;
		const char *text;
	} const cases[] = {
		{0x100, 0xff, 0, "(return inb(port))"},
		{0x10000, 0xffff, 1, "(return inw(port))"},
		{0, 0xffffffff, 2, "(return inl(port))"},
		{0x1, 0xffff, 3, "(return pio_read16be(port))"},
		{0x2, 0xffffffff, 4, "(return pio_read32be(port))"},
		{0x3, 0, 5, "(outb(val,port))"},
		{0x4, 0, 6, "(outl(val,port))"},
		{0x5, 0, 7, "(insb(port,dst,count))"},
		{0x6, 0, 8, "(outsl(port, src,count))"},
		{0x7, 0, 9, "(outw(val,port))"},
		{0x8, 0xff, 0, nullptr}, // the eleventh: not reported
		{0x9, 0xff, 0, nullptr},
	};
	cap.start();
	for (const auto &t : cases) {
		volatile void *c = reinterpret_cast<volatile void *>(t.cookie);
		unsigned long got = 0;
		switch (t.op) {
		case 0: got = ioread8(c); break;
		case 1: got = ioread16(c); break;
		case 2: got = ioread32(c); break;
		case 3: got = ioread16be(c); break;
		case 4: got = ioread32be(c); break;
		case 5: iowrite8(1, c); break;
		case 6: iowrite32(1, c); break;
		case 7: ioread8_rep(c, buf, 4); break;
		case 8: iowrite32_rep(c, buf, 1); break;
		case 9: iowrite16(1, c); break;
		}
		KEXPECT_EQ(got, t.want);
	}
	cap.stop();
	KEXPECT_EQ(cap.count("Bad IO access at port "), 10u);
	KEXPECT_TRUE(cap.has("Bad IO access at port 0x100 (return inb(port))"));
	KEXPECT_FALSE(cap.has("port 0x8 "));
	KEXPECT_FALSE(cap.has("port 0x9 "));
	for (const auto &t : cases)
		if (t.text)
			KEXPECT_TRUE(cap.has(t.text));
	for (u8 v : buf)
		KEXPECT_EQ(v, 0u);
}

namespace {
fwnode_handle *fw(unsigned long n) { return reinterpret_cast<fwnode_handle *>(0x1000 + n * 16); }
} // namespace

KTEST(iomap, logical_port_ranges)
{
	static log_capture cap;
	logic_pio_hwaddr a{}, b{}, overlap{}, dup{}, big{}, bad{}, ind{}, ind2{};
	a = {{}, fw(1), 0x40000000, 0, 0x1000, LOGIC_PIO_CPU_MMIO, nullptr, nullptr};
	KEXPECT_EQ(logic_pio_register_range(nullptr), -EINVAL);
	bad = {{}, fw(9), 0, 0, 0, LOGIC_PIO_CPU_MMIO, nullptr, nullptr};
	KEXPECT_EQ(logic_pio_register_range(&bad), -EINVAL); // no size
	bad = {{}, nullptr, 0, 0, 16, LOGIC_PIO_CPU_MMIO, nullptr, nullptr};
	KEXPECT_EQ(logic_pio_register_range(&bad), -EINVAL); // no firmware node
	bad = {{}, fw(9), 0, 0, 16, 7, nullptr, nullptr};
	KEXPECT_EQ(logic_pio_register_range(&bad), -EINVAL); // unknown kind

	KASSERT_EQ(logic_pio_register_range(&a), 0);
	KEXPECT_EQ(a.io_start, 0ull);
	dup = a;
	KEXPECT_EQ(logic_pio_register_range(&dup), -EEXIST);
	overlap = {{}, fw(2), 0x40000800, 0, 0x1000, LOGIC_PIO_CPU_MMIO, nullptr, nullptr};
	KEXPECT_EQ(logic_pio_register_range(&overlap), -EFAULT);
	b = {{}, fw(3), 0x50000000, 0, 0x2000, LOGIC_PIO_CPU_MMIO, nullptr, nullptr};
	KASSERT_EQ(logic_pio_register_range(&b), 0);
	KEXPECT_EQ(b.io_start, 0x1000ull); // packed after the first range
	big = {{}, fw(4), 0x60000000, 0, 0xf000, LOGIC_PIO_CPU_MMIO, nullptr, nullptr};
	KEXPECT_EQ(logic_pio_register_range(&big), -E2BIG);

	// The indirect space starts past the logical port space: one port fits.
	ind = {{}, fw(5), 0x0, 0, 2, LOGIC_PIO_INDIRECT, nullptr, nullptr};
	KEXPECT_EQ(logic_pio_register_range(&ind), -E2BIG);
	ind = {{}, fw(5), 0x100, 0, 1, LOGIC_PIO_INDIRECT, nullptr, nullptr};
	KASSERT_EQ(logic_pio_register_range(&ind), 0);
	KEXPECT_EQ(ind.io_start, 0xffffull);
	ind2 = {{}, fw(6), 0x200, 0, 1, LOGIC_PIO_INDIRECT, nullptr, nullptr};
	KEXPECT_EQ(logic_pio_register_range(&ind2), -E2BIG);

	KEXPECT_EQ(find_io_range_by_fwnode(fw(3)), &b);
	KEXPECT_EQ(find_io_range_by_fwnode(fw(7)), nullptr);
	KEXPECT_EQ(logic_pio_to_hwaddr(0x10), 0x40000010ull);
	KEXPECT_EQ(logic_pio_to_hwaddr(0x1010), 0x50000010ull);
	KEXPECT_EQ(logic_pio_trans_cpuaddr(0x50001fff), 0x2ffful);
	KEXPECT_EQ(logic_pio_trans_hwaddr(fw(5), 0x100, 1), 0xfffful);

	cap.start();
	KEXPECT_EQ(logic_pio_to_hwaddr(0x8000), ~0ull);
	KEXPECT_EQ(logic_pio_trans_cpuaddr(0x50002000), ~0ul);
	KEXPECT_EQ(logic_pio_trans_hwaddr(fw(1), 0x40000000, 1), ~0ul); // a memory window
	KEXPECT_EQ(logic_pio_trans_hwaddr(fw(5), 0x100, 2), ~0ul);	   // bigger than the range
	cap.stop();
	KEXPECT_TRUE(cap.has("LOGIC PIO: PIO entry token 0x8000 invalid"));
	KEXPECT_TRUE(cap.has("LOGIC PIO: addr 0x0000000050002000 not registered in io_range_list"));
	KEXPECT_TRUE(cap.has("LOGIC PIO: IO range not found or invalid"));
	KEXPECT_TRUE(cap.has("LOGIC PIO: resource size 0x0000000000000002 cannot fit in IO range size "
			     "0x0000000000000001"));

	logic_pio_unregister_range(&ind);
	logic_pio_unregister_range(&b);
	logic_pio_unregister_range(&a);
	KEXPECT_EQ(find_io_range_by_fwnode(fw(1)), nullptr);

	// Alone, a memory window too large for the port space is cut to 64K.
	big = {{}, fw(4), 0x60000000, 0, 0x20000, LOGIC_PIO_CPU_MMIO, nullptr, nullptr};
	cap.start();
	KEXPECT_EQ(logic_pio_register_range(&big), 0);
	cap.stop();
	KEXPECT_EQ(big.size, 0x10000ull);
	KEXPECT_TRUE(cap.has("LOGIC PIO: Requested IO range too big, new size set to 64K"));
	logic_pio_unregister_range(&big);
}
