// The boot-time ACPI parse over tables dumped from QEMU's "pc" and "q35"
// machines (tools/dump-acpi-tables), replayed as the firmware's memory, and
// over copies with the faults firmware can have.
#include "../../lib/tests/log_capture.h"
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/numa.h>
#include <asm/smp.h>
#include <asm/x86_init.h>
#include <asm/mp_config.h>
#include <korva/acpi.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/string.h>

extern int acpi_irq_model, num_processors, disabled_cpus;
extern u32 acpi_sci_override_gsi, isa_irq_to_gsi[16], pmtmr_ioport, acpi_cpu_apicids[64];
extern u64 acpi_lapic_addr;
extern unsigned long hpet_address;
extern bool hpet_force_user;
extern u8 acpi_century;
int early_acpi_boot_init(void);
int acpi_boot_init(void);
void acpi_boot_table_init(void);

namespace {

struct acpi_fixture_table {
	u64 phys;
	u32 length;
	const char *sig;
	u8 bytes[256];
};

#include "../acpi/tests/fixtures/pc-tables.h"
#include "../acpi/tests/fixtures/q35-tables.h"

// The replayed memory: a writable copy of one machine's tables.
struct replay {
	acpi_fixture_table t[12];
	unsigned int n;
	acpi_fixture_table *find(const char *sig)
	{
		for (unsigned int i = 0; i < n; i++)
			if (!strcmp(t[i].sig, sig))
				return &t[i];
		return nullptr;
	}
};
replay mem;

void *replay_map(u64 phys, u64 size)
{
	for (unsigned int i = 0; i < mem.n; i++)
		if (phys >= mem.t[i].phys && phys < mem.t[i].phys + mem.t[i].length &&
		    phys + size <= mem.t[i].phys + sizeof(mem.t[i].bytes))
			return mem.t[i].bytes + (phys - mem.t[i].phys);
	return nullptr;
}
u64 replay_rsdp(void) { return mem.find("RSDP")->phys; }
int twenty_four_pins(u32) { return 24; }

void fix_checksum(acpi_fixture_table *t)
{
	auto *h = reinterpret_cast<acpi_table_header *>(t->bytes);
	h->checksum = 0;
	h->checksum = static_cast<u8>(-acpi_checksum(t->bytes, t->length));
}

u16 fixture_apicids[NR_CPUS], fixture_bios_apicids[NR_CPUS];
u32 fixture_acpiids[NR_CPUS];

// The ACPI id recorded for the processor with this APIC id.
u32 acpiid_of(u16 apicid)
{
	for (unsigned int i = 0; i < NR_CPUS; i++)
		if (fixture_apicids[i] == apicid)
			return fixture_acpiids[i];
	return 0xffffffffu;
}

// Loads a machine's tables, resets what boot learnt, and puts the real
// firmware access back afterwards.
struct acpi_guard {
	void *(*map)(u64, u64) = acpi_os_map_hook;
	u64 (*rsdp)(void) = acpi_os_find_rsdp_hook;
	int (*pins)(u32) = io_apic_nr_registers_hook;
	// Numbering the fixture's processors must not leave them in the
	// running kernel's masks.
	cpumask possible = __cpu_possible_mask, present = __cpu_present_mask;
	int processors = num_processors, disabled = disabled_cpus;
	// The parse runs as at start-up, before the per-CPU areas: processors
	// are recorded in early tables of the fixture's own.
	u16 *apicid_ptr = x86_cpu_to_apicid_early_ptr, *bios_ptr = x86_bios_cpu_apicid_early_ptr;
	u32 *acpiid_ptr = x86_cpu_to_acpiid_early_ptr;
	x86_legacy_features legacy = x86_platform.legacy;
	unsigned long flags;
	acpi_guard(const acpi_fixture_table *tables, unsigned int n)
	{
		local_irq_save(flags);
		mem.n = n;
		for (unsigned int i = 0; i < n; i++)
			mem.t[i] = tables[i];
		acpi_os_map_hook = replay_map;
		acpi_os_find_rsdp_hook = replay_rsdp;
		for (unsigned int i = 0; i < NR_CPUS; i++) {
			fixture_apicids[i] = fixture_bios_apicids[i] = 0xffff;
			fixture_acpiids[i] = 0xffffffffu;
		}
		x86_platform.legacy = {};
		x86_platform.legacy.i8042 = X86_LEGACY_I8042_EXPECTED_PRESENT;
		x86_platform.legacy.rtc = 1;
		x86_platform.legacy.devices.pnpbios = 1;
		x86_cpu_to_apicid_early_ptr = fixture_apicids;
		x86_bios_cpu_apicid_early_ptr = fixture_bios_apicids;
		x86_cpu_to_acpiid_early_ptr = fixture_acpiids;
		io_apic_nr_registers_hook = twenty_four_pins;
		acpi_disabled = acpi_pci_disabled = acpi_noirq = 0;
		acpi_lapic = acpi_ioapic = 0;
		num_processors = disabled_cpus = 0;
		acpi_sci_override_gsi = 0xffffffffu;
		for (u32 i = 0; i < 16; i++)
			isa_irq_to_gsi[i] = i;
		hpet_address = 0;
		pmtmr_ioport = 0;
		hpet_force_user = false;
		smp_found_config = false;
		mp_reset_registry();
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	}
	// The three boot steps in their order.
	void boot()
	{
		acpi_boot_table_init();
		early_acpi_boot_init();
		acpi_boot_init();
	}
	~acpi_guard()
	{
		acpi_os_map_hook = map;
		acpi_os_find_rsdp_hook = rsdp;
		x86_platform.legacy = legacy;
		x86_cpu_to_apicid_early_ptr = apicid_ptr;
		x86_bios_cpu_apicid_early_ptr = bios_ptr;
		x86_cpu_to_acpiid_early_ptr = acpiid_ptr;
		io_apic_nr_registers_hook = pins;
		__cpu_possible_mask = possible;
		__cpu_present_mask = present;
		num_processors = processors;
		disabled_cpus = disabled;
		acpi_table_reset();
		local_irq_restore(flags);
	}
};

constexpr unsigned int npc = sizeof(pc_tables) / sizeof(pc_tables[0]);
constexpr unsigned int nq35 = sizeof(q35_tables) / sizeof(q35_tables[0]);

int srat_cpu_domains[2], srat_ncpu, srat_nmem;
int count_cpu(acpi_subtable_header *h, const unsigned long)
{
	auto *c = reinterpret_cast<acpi_srat_cpu_affinity *>(h);
	if (srat_ncpu < 2)
		srat_cpu_domains[srat_ncpu] = c->proximity_domain_lo;
	srat_ncpu++;
	return 0;
}
int count_mem(acpi_subtable_header *, const unsigned long)
{
	srat_nmem++;
	return 0;
}

} // namespace

KTEST(acpi_tables, pc_machine)
{
	acpi_guard g(pc_tables, npc);
	g.boot();
	KEXPECT_EQ(acpi_disabled, 0);
	KEXPECT_TRUE(acpi_get_table(ACPI_SIG_HPET, 0) != nullptr);
	KEXPECT_TRUE(acpi_get_table(ACPI_SIG_SRAT, 0) == nullptr);
	KEXPECT_EQ(acpi_gbl_FADT.sci_interrupt, 9);
	KEXPECT_EQ(pmtmr_ioport, 0x608u);
	KEXPECT_EQ(acpi_century, 0x32);
	KEXPECT_EQ(hpet_address, 0xfed00000ul);
	KEXPECT_EQ(acpi_lapic_addr, 0xfee00000ull);
	KEXPECT_EQ(num_processors, 1);
	KEXPECT_TRUE(acpi_lapic && acpi_ioapic && smp_found_config);
	KEXPECT_EQ(acpi_irq_model, 1);
	KASSERT_EQ(nr_ioapics, 1);
	KEXPECT_EQ(ioapics[0].mp_config.apicaddr, 0xfec00000u);
	KEXPECT_EQ(ioapics[0].irqdomain_cfg.type, 1); // GSI base 0: legacy numbering
	// IRQ 0 is routed to pin 2; pin 2's own IRQ is gone; the SCI is GSI 9.
	KEXPECT_EQ(isa_irq_to_gsi[0], 2u);
	KEXPECT_EQ(isa_irq_to_gsi[2], 0xffffffffu);
	KEXPECT_EQ(acpi_sci_override_gsi, 9u);
	// Five overrides and the identity routes of the ten other legacy IRQs.
	KEXPECT_EQ(mp_irq_entries, 15);
	static const struct {
		u8 irq, pin;
		u16 flags;
	} routes[] = {{0, 2, 0}, {9, 9, 0xd}, {11, 11, 0xd}, {1, 1, 0}, {8, 8, 0}, {15, 15, 0}};
	for (const auto &r : routes) {
		int found = 0;
		for (int i = 0; i < mp_irq_entries; i++)
			if (mp_irqs[i].srcbusirq == r.irq) {
				found++;
				KEXPECT_EQ(mp_irqs[i].dstirq, r.pin);
				KEXPECT_EQ(mp_irqs[i].irqflag, r.flags);
			}
		KEXPECT_EQ(found, 1);
	}
}

KTEST(acpi_tables, q35_machine_numa)
{
	acpi_guard g(q35_tables, nq35);
	g.boot();
	KEXPECT_EQ(num_processors, 2);
	KEXPECT_EQ(acpi_cpu_apicids[1], 1u);
	// Revision 3 FADT: the port comes from the extended block.
	KEXPECT_EQ(acpi_gbl_FADT.header.revision, 3);
	KEXPECT_EQ(pmtmr_ioport, 0x608u);
	KEXPECT_EQ(acpi_numa_slit_distance(0, 1), 21);
	KEXPECT_EQ(acpi_numa_slit_distance(1, 1), 10);
	KEXPECT_EQ(acpi_numa_slit_distance(0, 2), 20); // beyond the table
	srat_ncpu = srat_nmem = 0;
	KEXPECT_EQ(acpi_table_parse_srat(ACPI_SRAT_TYPE_CPU_AFFINITY, count_cpu, 0), 2);
	KEXPECT_EQ(srat_cpu_domains[0], 0);
	KEXPECT_EQ(srat_cpu_domains[1], 1);
	KEXPECT_EQ(acpi_table_parse_srat(ACPI_SRAT_TYPE_MEMORY_AFFINITY, count_mem, 0), 4);
}

KTEST(acpi_tables, firmware_faults)
{
	{
		// A MADT whose checksum is wrong is not found at all.
		acpi_guard g(pc_tables, npc);
		mem.find("APIC")->bytes[50] ^= 1;
		g.boot();
		KEXPECT_TRUE(acpi_get_table(ACPI_SIG_MADT, 0) == nullptr);
		KEXPECT_EQ(acpi_lapic, 0);
	}
	{
		// An I/O APIC entry shorter than its layout disables ACPI.
		acpi_guard g(pc_tables, npc);
		acpi_fixture_table *madt = mem.find("APIC");
		KASSERT_EQ(madt->bytes[52], 1); // the second entry is the I/O APIC
		madt->bytes[53] = 8;
		// Keep the walk aligned: the four bytes after it become an entry
		// of an unused type.
		madt->bytes[60] = 0x7f;
		madt->bytes[61] = 4;
		fix_checksum(madt);
		g.boot();
		KEXPECT_EQ(acpi_disabled, 1);
		KEXPECT_EQ(acpi_noirq, 1);
	}
	static const bool force[] = {false, true};
	for (bool f : force) {
		// The bogus HPET address is dropped unless forced.
		acpi_guard g(pc_tables, npc);
		acpi_fixture_table *hpet = mem.find("HPET");
		u64 bogus = 0xfed0000000000000ull;
		memcpy(hpet->bytes + 44, &bogus, 8);
		fix_checksum(hpet);
		hpet_force_user = f;
		g.boot();
		KEXPECT_EQ(hpet_address, f ? 0xfed00000ul : 0ul);
	}
	{
		// No root pointer: ACPI is off.
		acpi_guard g(pc_tables, npc);
		mem.find("RSDP")->bytes[0] = 'X';
		g.boot();
		KEXPECT_EQ(acpi_disabled, 1);
	}
}

namespace {

// Replaces the replayed MADT's entries (its 44-byte header kept).
void set_madt_entries(const u8 *entries, u32 len)
{
	acpi_fixture_table *madt = mem.find("APIC");
	memcpy(madt->bytes + 44, entries, len);
	madt->length = 44 + len;
	reinterpret_cast<acpi_table_header *>(madt->bytes)->length = madt->length;
	fix_checksum(madt);
}

} // namespace

KTEST(acpi_tables, madt_entry_kinds)
{
	static log_capture cap;
	// x2APIC and local APIC entries mixed: processors are numbered in table
	// order. The x2APIC NMI entry names LINT 1 at its own offset; an NMI
	// source entry is only reported.
	static const u8 mixed[] = {
		9, 16, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, // x2APIC id 0, uid 0
		0, 8, 5, 1, 1, 0, 0, 0,                         // local APIC id 1, ACPI id 5
		9, 16, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, // x2APIC id 2, uid 7
		10, 12, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, // x2APIC NMI, LINT 1
		1, 12, 0, 0, 0, 0, 0xc0, 0xfe, 0, 0, 0, 0,       // I/O APIC at 0xfec00000
		3, 8, 0, 0, 0, 0, 0, 0,                         // NMI source
	};
	{
		acpi_guard g(pc_tables, npc);
		set_madt_entries(mixed, sizeof(mixed));
		cap.start();
		g.boot();
		cap.stop();
		KEXPECT_EQ(acpi_disabled, 0);
		KEXPECT_EQ(num_processors, 3);
		KEXPECT_EQ(acpi_cpu_apicids[0], 0u);
		KEXPECT_EQ(acpi_cpu_apicids[1], 1u);
		KEXPECT_EQ(acpi_cpu_apicids[2], 2u);
		KEXPECT_EQ(acpiid_of(1), 5u);
		KEXPECT_EQ(acpiid_of(2), 7u);
#ifdef KORVA_HOST
		// (With interrupts off the kernel's consoles print only later.)
		KEXPECT_FALSE(cap.has("NMI not connected to LINT 1"));
#endif
		KEXPECT_TRUE(acpi_lapic && acpi_ioapic);
	}
	// Local SAPIC entries, when present, are the only processors: the id
	// is (id << 8) | EID.
	static const u8 sapic[] = {
		7, 17, 4, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, // SAPIC id 0, EID 3
		0, 8, 5, 1, 1, 0, 0, 0,                            // local APIC id 1
		1, 12, 0, 0, 0, 0, 0xc0, 0xfe, 0, 0, 0, 0,
	};
	{
		acpi_guard g(pc_tables, npc);
		set_madt_entries(sapic, sizeof(sapic));
		g.boot();
		KEXPECT_EQ(num_processors, 1);
		KEXPECT_EQ(acpi_cpu_apicids[0], 3u);
		KEXPECT_EQ(acpiid_of(3), 4u);
	}
	// An NMI source entry shorter than its layout is a broken MADT.
	static const u8 short_nmi_src[] = {
		0, 8, 0, 0, 1, 0, 0, 0,
		1, 12, 0, 0, 0, 0, 0xc0, 0xfe, 0, 0, 0, 0,
		3, 6, 0, 0, 0, 0,
	};
	{
		acpi_guard g(pc_tables, npc);
		set_madt_entries(short_nmi_src, sizeof(short_nmi_src));
		cap.start();
		g.boot();
		cap.stop();
#ifdef KORVA_HOST
		KEXPECT_TRUE(cap.has("ACPI: Error parsing NMI SRC entry"));
		KEXPECT_TRUE(cap.has("ACPI: Invalid BIOS MADT, disabling ACPI"));
#endif
		KEXPECT_EQ(acpi_disabled, 1);
		KEXPECT_EQ(acpi_ioapic, 0);
	}
}

KTEST(acpi_tables, global_lock)
{
	// Free: taken at once. Owned: the wait is recorded as pending, and the
	// release tells the firmware to signal the waiter.
	unsigned int word = 0;
	KEXPECT_EQ(__acpi_acquire_global_lock(&word), -1);
	KEXPECT_EQ(word, 2u);
	KEXPECT_EQ(__acpi_acquire_global_lock(&word), 0);
	KEXPECT_EQ(word, 3u);
	KEXPECT_EQ(__acpi_release_global_lock(&word), 1);
	KEXPECT_EQ(word, 0u);
	KEXPECT_EQ(__acpi_acquire_global_lock(&word), -1);
	KEXPECT_EQ(__acpi_release_global_lock(&word), 0);
	// Other bits of the word are the firmware's and stay.
	word = 0x10;
	KEXPECT_EQ(__acpi_acquire_global_lock(&word), -1);
	KEXPECT_EQ(word, 0x12u);
	KEXPECT_EQ(__acpi_release_global_lock(&word), 0);
	KEXPECT_EQ(word, 0x10u);
}

KTEST(acpi_tables, fadt_legacy_flags)
{
	{
		// Revision 1 has no i8042 flag; its zero flags say no legacy
		// devices, so no PnP BIOS.
		acpi_guard g(pc_tables, npc);
		g.boot();
		KEXPECT_EQ(x86_platform.legacy.devices.pnpbios, 0);
		KEXPECT_EQ(x86_platform.legacy.i8042, X86_LEGACY_I8042_EXPECTED_PRESENT);
		KEXPECT_EQ(x86_platform.legacy.rtc, 1);
	}
	{
		// Revision 3: legacy devices, but no 8042, no CMOS clock and no
		// VGA to probe.
		acpi_guard g(q35_tables, nq35);
		acpi_fixture_table *fadt = mem.find("FACP");
		fadt->bytes[109] = 0x25;
		fadt->bytes[110] = 0;
		fix_checksum(fadt);
		g.boot();
		KEXPECT_EQ(x86_platform.legacy.devices.pnpbios, 1);
		KEXPECT_EQ(x86_platform.legacy.i8042, X86_LEGACY_I8042_FIRMWARE_ABSENT);
		KEXPECT_EQ(x86_platform.legacy.rtc, 0);
		KEXPECT_EQ(x86_platform.legacy.no_vga, 1);
	}
	{
		// A platform without an 8042 stays so, whatever the firmware says.
		acpi_guard g(q35_tables, nq35);
		x86_platform.legacy.i8042 = X86_LEGACY_I8042_PLATFORM_ABSENT;
		acpi_fixture_table *fadt = mem.find("FACP");
		fadt->bytes[109] = 0x01;
		fix_checksum(fadt);
		g.boot();
		KEXPECT_EQ(x86_platform.legacy.i8042, X86_LEGACY_I8042_PLATFORM_ABSENT);
	}
}
