// Device mappings in the running kernel: registers of the HPET through an
// ioremap cookie, ports through port cookies, and the page sizes that
// ioremap_page_range picks.
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <korva/iomap.h>
#include <korva/ioremap.h>
#include <korva/ktest.h>
#include <korva/string.h>
#include <korva/vmalloc.h>

KTEST(ioremap, hpet_registers_through_a_memory_cookie)
{
	void *hpet = ioremap_nocache(0xfed00000, 1024);
	KASSERT_NE(hpet, nullptr);
	KEXPECT_GE(reinterpret_cast<unsigned long>(hpet), PIO_RESERVED);
	// General capabilities: the vendor in the top half, the counter period
	// (femtoseconds) in the next word; QEMU's HPET ticks at 100 MHz and
	// answers only 32- and 64-bit accesses.
	u32 caps = ioread32(hpet);
	KEXPECT_EQ(caps >> 16, 0x8086u);
	KEXPECT_EQ(ioread32(static_cast<char *>(hpet) + 4), 10000000u);
	KEXPECT_EQ(ioread32be(hpet), __builtin_bswap32(caps));
	u32 copy[2];
	__ioread32_copy(copy, hpet, 2);
	KEXPECT_EQ(copy[0], caps);
	KEXPECT_EQ(copy[1], 10000000u);
	iounmap(hpet);
}

KTEST(ioremap, port_cookies_reach_the_ports)
{
	// The console UART's scratch register holds whatever was written last.
	void *scr = ioport_map(0x3f8 + 7, 1);
	u8 saved = inb(0x3f8 + 7);
	iowrite8(0xa5, scr);
	KEXPECT_EQ(ioread8(scr), 0xa5u);
	KEXPECT_EQ(inb(0x3f8 + 7), 0xa5u);
	const u8 seq[3] = {0x11, 0x22, 0x33};
	iowrite8_rep(scr, seq, 3);
	u8 got[2] = {};
	ioread8_rep(scr, got, 2);
	KEXPECT_EQ(got[0], 0x33u);
	KEXPECT_EQ(got[1], 0x33u);
	outb(saved, 0x3f8 + 7);
	// The 8259's mask register is readable through both forms.
	KEXPECT_EQ(ioread8(ioport_map(0x21, 1)), inb(0x21));
}

namespace {
struct huge_case {
	unsigned long size;
	bool pud, pmd;
	int level; // page-table level of the entry that maps the range
};

// Maps [phys, phys + size) of memory that is RAM in its first bytes and
// checks the entry size and that the mapping reads what the direct map
// reads.
void map_and_check(const huge_case &c, phys_addr_t phys)
{
	bool saved_pud = ioremap_pud_capable, saved_pmd = ioremap_pmd_capable;
	ioremap_pud_capable = c.pud;
	ioremap_pmd_capable = c.pmd;
	vm_struct *area = get_vm_area(c.size, VM_IOREMAP);
	KASSERT_NE(area, nullptr);
	unsigned long va = reinterpret_cast<unsigned long>(area->addr);
	KEXPECT_EQ(va & (c.size - 1), 0ul);
	int err = ioremap_page_range(va, va + c.size, phys, PAGE_KERNEL_RO_FLAGS | pte_nx_mask());
	ioremap_pud_capable = saved_pud;
	ioremap_pmd_capable = saved_pmd;
	KEXPECT_EQ(err, 0);
	if (!err) {
		const unsigned long offs[] = {0ul, 4096ul, c.size / 2 + 8, c.size - 4096};
		for (unsigned long off : offs) {
			int level = 0;
			u64 *e = lookup_address(va + off, &level);
			KEXPECT_NE(e, nullptr);
			KEXPECT_EQ(level, c.level);
		}
		// The kernel image lies in the range in every case below.
		unsigned long probe = __pa_symbol(&boot_params) - phys;
		KEXPECT_EQ(memcmp(reinterpret_cast<void *>(va + probe), &boot_params, 64), 0);
	}
	free_vm_area(area);
}
} // namespace

KTEST(ioremap, huge_entries_where_allowed)
{
	phys_addr_t image = __pa_symbol(&boot_params);
	static const huge_case cases[] = {
		{2ul << 20, false, true, 2},
		{2ul << 20, false, false, 1}, // as after "nohugeiomap"
		{4ul << 20, true, true, 2},   // not a whole gigabyte
		{1ul << 30, true, true, 3},
		{1ul << 30, false, true, 2},
	};
	for (const auto &c : cases) {
		if (c.level == 3 && !ioremap_pud_capable)
			continue; // the processor has no 1 GiB pages
		map_and_check(c, image & ~(c.size - 1));
	}
	KEXPECT_TRUE(ioremap_pmd_capable);
}
