// The choice of APIC driver and of xAPIC or x2APIC mode over synthetic
// firmware state (CPUID feature, APIC base MSR, FADT, MADT OEM strings,
// possible CPUs); the x2APIC cluster driver's IPIs; processor
// registration from the MADT; the extended-LVT reservations. The emulator
// has no x2APIC, so these paths are only reachable here.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/numa.h>
#include <asm/smp.h>
#include <asm/x86_init.h>
#include <korva/acpi.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/smp.h>
#include <korva/string.h>

#ifdef KORVA_HOST
void host_percpu_setup(unsigned int ncpus);
extern "C" char __start_korva_percpu[];
void host_set_this_cpu(unsigned int cpu);
DECLARE_PER_CPU(u32, x86_cpu_to_logical_apicid);

namespace {

struct msr_write {
	u32 msr;
	u64 value;
};

// Fake MSRs: the APIC base, and per CPU its x2APIC ID and LDR.
struct fake_msrs {
	static inline u64 apicbase;
	static inline bool read_faults;
	static inline u32 x2apic_id[8], ldr[8];
	static inline msr_write writes[16];
	static inline unsigned int nwrites;

	static u64 read(u32 msr)
	{
		unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
		if (msr == MSR_IA32_APICBASE)
			return apicbase;
		if (msr == APIC_BASE_MSR + (APIC_ID >> 4))
			return x2apic_id[cpu];
		if (msr == APIC_BASE_MSR + (APIC_LDR >> 4))
			return ldr[cpu];
		return 0;
	}
	static int read_safe(u32 msr, u64 *v)
	{
		if (read_faults)
			return -EIO;
		*v = read(msr);
		return 0;
	}
	static void write(u32 msr, u64 v)
	{
		if (msr == MSR_IA32_APICBASE)
			apicbase = v;
		if (nwrites < 16)
			writes[nwrites++] = {msr, v};
	}

	u64 (*r)(u32) = apic_msr_read_hook;
	void (*w)(u32, u64) = apic_msr_write_hook;
	int (*rs)(u32, u64 *) = apic_msr_read_safe_hook;
	struct apic *saved_apic = apic;
	cpuinfo_x86 saved_cpu = boot_cpu_data;
	bool saved_mode = x2apic_mode;
	int saved_state = x2apic_state, saved_phys = x2apic_phys;
	u32 saved_max = x2apic_max_apicid;
	acpi_table_fadt saved_fadt = acpi_gbl_FADT;
	cpumask saved_possible = __cpu_possible_mask;
	bool (*saved_avail)(void) = x86_init.hyper.x2apic_available;

	fake_msrs(bool x2apic_feature, bool x2apic_on)
	{
		apic_msr_read_hook = read;
		apic_msr_write_hook = write;
		apic_msr_read_safe_hook = read_safe;
		apicbase = APIC_DEFAULT_PHYS_BASE | APICBASE_XAPIC_ENABLE | (x2apic_on ? APICBASE_X2APIC_ENABLE : 0);
		read_faults = false;
		nwrites = 0;
		memset(x2apic_id, 0, sizeof(x2apic_id));
		memset(ldr, 0, sizeof(ldr));
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
		if (x2apic_feature)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
		else
			clear_bit(X86_FEATURE_X2APIC, cpu_cap_bits(&boot_cpu_data));
		x2apic_mode = false;
		x2apic_state = X2APIC_OFF;
		x2apic_phys = 0;
		x2apic_max_apicid = 0;
		memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
		x86_init.hyper.x2apic_available = nullptr;
		apic = &apic_flat;
	}
	~fake_msrs()
	{
		apic_msr_read_hook = r;
		apic_msr_write_hook = w;
		apic_msr_read_safe_hook = rs;
		apic = saved_apic;
		boot_cpu_data = saved_cpu;
		x2apic_mode = saved_mode;
		x2apic_state = saved_state;
		x2apic_phys = saved_phys;
		x2apic_max_apicid = saved_max;
		acpi_gbl_FADT = saved_fadt;
		__cpu_possible_mask = saved_possible;
		x86_init.hyper.x2apic_available = saved_avail;
	}
};

void set_possible(unsigned int n)
{
	cpumask_clear(&__cpu_possible_mask);
	for (unsigned int i = 0; i < n; i++)
		cpumask_set_cpu(i, &__cpu_possible_mask);
}

// Per-CPU copies for four CPUs, made once for the whole program and kept
// reachable until it ends.
void *percpu_copies[4];
void four_cpus(void)
{
	if (percpu_copies[0])
		return;
	host_percpu_setup(4);
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		percpu_copies[cpu] = __start_korva_percpu + __per_cpu_offset[cpu];
}

bool yes(void) { return true; }
bool no(void) { return false; }

} // namespace
#endif

KTEST(apic_probe, madt_choice)
{
#ifndef KORVA_HOST
	KTEST_SKIP("the firmware state is simulated on the host only");
#else
	static const struct {
		bool x2apic_feature, x2apic_on;
		int x2apic_phys;
		u8 fadt_revision;
		u32 fadt_flags;
		const char *oem_id, *oem_table_id;
		struct apic *expect;
	} cases[] = {
		// Firmware left x2APIC on: cluster, unless physical is asked for.
		{true, true, 0, 0, 0, "KORVA", "TABLE", &apic_x2apic_cluster},
		{true, true, 1, 0, 0, "KORVA", "TABLE", &apic_x2apic_phys},
		{true, true, 0, 3, 1u << 19, "KORVA", "TABLE", &apic_x2apic_phys},
		// The feature without the mode is not x2APIC.
		{true, false, 0, 0, 0, "KORVA", "TABLE", &apic_flat},
		{false, true, 0, 0, 0, "KORVA", "TABLE", &apic_flat},
		// A FADT that requires physical destinations; too old a FADT
		// cannot say so.
		{false, false, 0, 3, 1u << 19, "KORVA", "TABLE", &apic_physflat},
		{false, false, 0, 2, 1u << 19, "KORVA", "TABLE", &apic_flat},
		// IBM Summit.
		{false, false, 0, 0, 0, "IBM", "EXA01", &apic_physflat},
		{false, false, 0, 0, 0, "IBM", "SUMMIT", &apic_flat},
	};
	for (const auto &c : cases) {
		fake_msrs f(c.x2apic_feature, c.x2apic_on);
		x2apic_phys = c.x2apic_phys;
		acpi_gbl_FADT.header.revision = c.fadt_revision;
		acpi_gbl_FADT.flags = c.fadt_flags;
		char oem[7], table[9];
		strscpy(oem, c.oem_id, sizeof(oem));
		strscpy(table, c.oem_table_id, sizeof(table));
		KEXPECT_EQ(default_acpi_madt_oem_check(oem, table), 1);
		KEXPECT_STREQ(apic->name, c.expect->name);
	}
#endif
}

KTEST(apic_probe, routing_choice)
{
#ifndef KORVA_HOST
	KTEST_SKIP("the firmware state is simulated on the host only");
#else
	static const struct {
		bool x2apic_mode;
		int x2apic_phys;
		unsigned int possible;
		struct apic *current, *expect;
	} cases[] = {
		// The flat logical bit of CPU 8 and up does not exist.
		{false, 0, 8, &apic_flat, &apic_flat},
		{false, 0, 9, &apic_flat, &apic_physflat},
		{false, 0, 16, &apic_flat, &apic_physflat},
		// Chosen at MADT time, kept with few CPUs.
		{false, 0, 2, &apic_physflat, &apic_physflat},
		// x2APIC: cluster unless physical is forced.
		{true, 0, 4, &apic_flat, &apic_x2apic_cluster},
		{true, 1, 4, &apic_flat, &apic_x2apic_phys},
		{true, 0, 4, &apic_x2apic_phys, &apic_x2apic_phys},
		// Out of x2APIC mode the MSR driver must not stay.
		{false, 0, 4, &apic_x2apic_phys, &apic_flat},
		{false, 0, 12, &apic_x2apic_phys, &apic_physflat},
	};
	for (const auto &c : cases) {
		fake_msrs f(true, c.x2apic_mode);
		x2apic_mode = c.x2apic_mode;
		x2apic_phys = c.x2apic_phys;
		set_possible(c.possible);
		apic = c.current;
		default_setup_apic_routing();
		KEXPECT_STREQ(apic->name, c.expect->name);
	}
#endif
}

KTEST(apic_probe, check_x2apic_and_setup)
{
#ifndef KORVA_HOST
	KTEST_SKIP("the MSRs are simulated on the host only");
#else
	static const struct {
		bool feature, on, faults;
		bool mode;
		int state;
	} cases[] = {
		{true, true, false, true, X2APIC_ON},
		{true, false, false, false, X2APIC_OFF},
		{false, true, false, false, X2APIC_DISABLED},
		// A read that faults counts as off.
		{true, true, true, false, X2APIC_OFF},
	};
	for (const auto &c : cases) {
		fake_msrs f(c.feature, c.on);
		fake_msrs::read_faults = c.faults;
		check_x2apic();
		KEXPECT_EQ(x2apic_mode, c.mode);
		KEXPECT_EQ(x2apic_state, c.state);
	}
	// An AP follows the boot CPU: on switches bit 10 on once.
	{
		fake_msrs f(true, false);
		x2apic_state = X2APIC_ON;
		x2apic_setup();
		x2apic_setup();
		KASSERT_EQ(fake_msrs::nwrites, 1u);
		KEXPECT_EQ(fake_msrs::writes[0].value, APIC_DEFAULT_PHYS_BASE | APICBASE_XAPIC_ENABLE | APICBASE_X2APIC_ENABLE);
	}
	// Off goes through the disabled state: bits 10 and 11 clear, then 11.
	{
		fake_msrs f(true, true);
		x2apic_state = X2APIC_DISABLED;
		x2apic_setup();
		KASSERT_EQ(fake_msrs::nwrites, 2u);
		KEXPECT_EQ(fake_msrs::writes[0].value, APIC_DEFAULT_PHYS_BASE);
		KEXPECT_EQ(fake_msrs::writes[1].value, APIC_DEFAULT_PHYS_BASE | APICBASE_XAPIC_ENABLE);
	}
#endif
}

KTEST(apic_probe, nox2apic)
{
#ifndef KORVA_HOST
	KTEST_SKIP("the MSRs are simulated on the host only");
#else
	static const struct {
		bool on;
		u32 id;
		unsigned int writes;
		bool feature_left;
		int state;
	} cases[] = {
		{false, 0, 0, false, X2APIC_DISABLED},
		{true, 3, 2, false, X2APIC_DISABLED},
		{true, 254, 2, false, X2APIC_DISABLED},
		// An ID that xAPIC cannot express keeps x2APIC on.
		{true, 255, 0, true, X2APIC_OFF},
	};
	for (const auto &c : cases) {
		fake_msrs f(true, c.on);
		fake_msrs::x2apic_id[0] = c.id;
		setup_nox2apic(nullptr);
		KEXPECT_EQ(fake_msrs::nwrites, c.writes);
		KEXPECT_EQ(boot_cpu_has(X86_FEATURE_X2APIC), c.feature_left);
		KEXPECT_EQ(x2apic_state, c.state);
		KEXPECT_FALSE(x2apic_mode);
	}
#endif
}

KTEST(apic_probe, try_to_enable_x2apic)
{
#ifndef KORVA_HOST
	KTEST_SKIP("the MSRs are simulated on the host only");
#else
	static const struct {
		int state;
		int remap;
		bool (*hyper)(void);
		int state_after;
		bool mode_after;
		int phys_after;
		u32 max_after;
		unsigned int writes;
	} cases[] = {
		// Bare metal without remapping: x2APIC is given up.
		{X2APIC_OFF, -ENODEV, nullptr, X2APIC_DISABLED, false, 0, 0, 0},
		{X2APIC_OFF, IRQ_REMAP_XAPIC_MODE, no, X2APIC_DISABLED, false, 0, 0, 0},
		// A hypervisor vouches: 8-bit IDs, physical destinations.
		{X2APIC_OFF, -ENODEV, yes, X2APIC_ON, true, 1, 255, 1},
		// Remapping in x2APIC mode needs no promise.
		{X2APIC_OFF, IRQ_REMAP_X2APIC_MODE, nullptr, X2APIC_ON, true, 0, 0, 1},
		{X2APIC_DISABLED, IRQ_REMAP_X2APIC_MODE, yes, X2APIC_DISABLED, false, 0, 0, 0},
		// Firmware had it on, nothing can keep it: the two-step exit.
		{X2APIC_ON, -ENODEV, no, X2APIC_DISABLED, false, 0, 0, 2},
	};
	for (const auto &c : cases) {
		fake_msrs f(true, c.state == X2APIC_ON);
		x2apic_state = c.state;
		x2apic_mode = c.state == X2APIC_ON;
		if (x2apic_mode)
			apic = &apic_x2apic_phys;
		fake_msrs::x2apic_id[0] = 7;
		x86_init.hyper.x2apic_available = c.hyper;
		try_to_enable_x2apic(c.remap);
		KEXPECT_EQ(x2apic_state, c.state_after);
		KEXPECT_EQ(x2apic_mode, c.mode_after);
		KEXPECT_EQ(x2apic_phys, c.phys_after);
		KEXPECT_EQ(x2apic_max_apicid, c.max_after);
		KEXPECT_EQ(fake_msrs::nwrites, c.writes);
		KEXPECT_EQ((fake_msrs::apicbase & APICBASE_X2APIC_ENABLE) != 0, c.mode_after);
	}
#endif
}

KTEST(apic_probe, x2apic_id_limit)
{
	u32 saved = x2apic_max_apicid;
	x2apic_set_max_apicid(0);
	KEXPECT_TRUE(x2apic_apic_id_valid(0xffff0));
	x2apic_set_max_apicid(255);
	KEXPECT_TRUE(x2apic_apic_id_valid(255));
	KEXPECT_FALSE(x2apic_apic_id_valid(256));
	x2apic_set_max_apicid(saved);
	KEXPECT_TRUE(default_apic_id_valid(254));
	KEXPECT_FALSE(default_apic_id_valid(255));
}

KTEST(apic_probe, cluster_ipis)
{
#ifndef KORVA_HOST
	KTEST_SKIP("the MSRs are simulated on the host only");
#else
	fake_msrs f(true, true);
	cpumask saved_online = __cpu_online_mask;
	unsigned int saved_nr = nr_cpu_ids;
	four_cpus();
	nr_cpu_ids = 4;
	set_possible(4);
	cpumask_clear(&__cpu_online_mask);
	// Two clusters of two: x2APIC IDs 0, 1, 16, 17.
	static const u32 ldr[4] = {0x00000001, 0x00000002, 0x00010001, 0x00010002};
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		fake_msrs::ldr[cpu] = ldr[cpu];
		KASSERT_EQ(x2apic_prepare_cpu(cpu), 0);
		host_set_this_cpu(cpu);
		init_x2apic_ldr();
		cpumask_set_cpu(cpu, &__cpu_online_mask);
	}
	host_set_this_cpu(0);
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		KEXPECT_EQ(per_cpu(x86_cpu_to_logical_apicid, cpu), ldr[cpu]);

	static const struct {
		int op; // 0 all, 1 all but self, 2 one CPU
		int vector;
		unsigned int n;
		u64 icr[2];
	} cases[] = {
		// One ICR write per cluster.
		{0, 0xfd, 2, {(0x3ull << 32) | 0x8fd, (0x00010003ull << 32) | 0x8fd}},
		{1, 0xfc, 2, {(0x2ull << 32) | 0x8fc, (0x00010003ull << 32) | 0x8fc}},
		{2, 0xfb, 1, {(0x00010002ull << 32) | 0x8fb, 0}},
		// NMIs carry no vector.
		{0, 2, 2, {(0x3ull << 32) | 0xc00, (0x00010003ull << 32) | 0xc00}},
	};
	for (const auto &c : cases) {
		fake_msrs::nwrites = 0;
		if (c.op == 0)
			apic_x2apic_cluster.send_IPI_all(c.vector);
		else if (c.op == 1)
			apic_x2apic_cluster.send_IPI_allbutself(c.vector);
		else
			apic_x2apic_cluster.send_IPI(3, c.vector);
		KASSERT_EQ(fake_msrs::nwrites, c.n);
		for (unsigned int i = 0; i < c.n; i++) {
			KEXPECT_EQ(fake_msrs::writes[i].msr, 0x830u);
			KEXPECT_EQ(fake_msrs::writes[i].value, c.icr[i]);
		}
	}
	// A dead CPU leaves its cluster; the rest of it is still reached.
	x2apic_dead_cpu(3);
	cpumask_clear_cpu(3, &__cpu_online_mask);
	fake_msrs::nwrites = 0;
	apic_x2apic_cluster.send_IPI_all(0xfd);
	KASSERT_EQ(fake_msrs::nwrites, 2u);
	KEXPECT_EQ(fake_msrs::writes[1].value, (0x00010001ull << 32) | 0x8fd);
	__cpu_online_mask = saved_online;
	nr_cpu_ids = saved_nr;
#endif
}

KTEST(apic_probe, physical_x2apic_ipis)
{
#ifndef KORVA_HOST
	KTEST_SKIP("the MSRs are simulated on the host only");
#else
	fake_msrs f(true, true);
	cpumask saved_online = __cpu_online_mask;
	unsigned int saved_nr = nr_cpu_ids;
	four_cpus();
	nr_cpu_ids = 3;
	cpumask_clear(&__cpu_online_mask);
	for (unsigned int cpu = 0; cpu < 3; cpu++) {
		per_cpu(x86_cpu_to_apicid, cpu) = 0x100 + cpu;
		cpumask_set_cpu(cpu, &__cpu_online_mask);
	}
	apic_x2apic_phys.send_IPI_allbutself(2);
	KASSERT_EQ(fake_msrs::nwrites, 2u);
	KEXPECT_EQ(fake_msrs::writes[0].value, (0x101ull << 32) | 0x400);
	KEXPECT_EQ(fake_msrs::writes[1].value, (0x102ull << 32) | 0x400);
	__cpu_online_mask = saved_online;
	nr_cpu_ids = saved_nr;
#endif
}

#ifdef KORVA_HOST
namespace {
// Fresh registration state: no processor known, the boot CPU's APIC ID
// given, nr_cpu_ids as the possible map would set it.
struct registration {
	cpumask possible = __cpu_possible_mask, present = __cpu_present_mask;
	unsigned int nr = nr_cpu_ids;
	u32 boot = boot_cpu_physical_apicid;

	registration(u32 boot_id, unsigned int limit)
	{
		num_processors = 0;
		disabled_cpus = 0;
		nr_logical_cpuids = 1;
		for (unsigned int i = 0; i < 64; i++)
			cpuid_to_apicid[i] = -1;
		memset(phys_cpu_present_map, 0, sizeof(phys_cpu_present_map));
		cpumask_clear(&__cpu_possible_mask);
		cpumask_clear(&__cpu_present_mask);
		boot_cpu_physical_apicid = boot_id;
		boot_cpu_apic_version = 0x14;
		disabled_cpu_apicid = BAD_APICID;
		nr_cpu_ids = limit;
		// The running CPU is the boot CPU.
		apic = &apic_flat;
		native_apic_mem_write(APIC_ID, boot_id << 24);
	}
	~registration()
	{
		__cpu_possible_mask = possible;
		__cpu_present_mask = present;
		nr_cpu_ids = nr;
		boot_cpu_physical_apicid = boot;
		disabled_cpu_apicid = BAD_APICID;
	}
};
} // namespace
#endif

KTEST(apic_probe, processor_registration)
{
#ifndef KORVA_HOST
	KTEST_SKIP("changes the processor maps");
#else
	// The boot CPU listed last keeps its slot: with room for four, the
	// fourth other processor is refused.
	{
		registration r(6, 4);
		static const struct {
			int apicid, cpu;
		} table[] = {{0, 1}, {2, 2}, {4, 3}, {8, -ENODEV}, {6, 0}, {10, -EINVAL}};
		for (const auto &t : table)
			KEXPECT_EQ(generic_processor_info(t.apicid, 0x14), t.cpu);
		KEXPECT_EQ(num_processors, 4);
		KEXPECT_EQ(disabled_cpus, 2);
		KEXPECT_EQ(max_physical_apicid, 6u);
		KEXPECT_TRUE(test_bit(6, phys_cpu_present_map));
		KEXPECT_FALSE(test_bit(8, phys_cpu_present_map));
		KEXPECT_TRUE(cpu_present(3));
		KEXPECT_FALSE(cpu_present(4));
		KEXPECT_EQ(x86_cpu_to_apicid_early[0], 6);
	}
	// A disabled APIC ID is skipped, but never the running CPU's.
	{
		registration r(0, 8);
		disabled_cpu_apicid = 2;
		KEXPECT_EQ(generic_processor_info(0, 0x14), 0);
		KEXPECT_EQ(generic_processor_info(2, 0x14), -ENODEV);
		KEXPECT_EQ(generic_processor_info(4, 0x14), 1);
		KEXPECT_EQ(disabled_cpus, 1);
		disabled_cpu_apicid = 0;
		KEXPECT_EQ(generic_processor_info(0, 0x14), 0);
	}
	// A processor added again keeps its number; a new one takes the next.
	{
		registration r(0, 8);
		KEXPECT_EQ(generic_processor_info(0, 0x14), 0);
		KEXPECT_EQ(generic_processor_info(2, 0x14), 1);
		KEXPECT_EQ(generic_processor_info(4, 0x14), 2);
		num_processors--;
		set_cpu_present(1, false);
		KEXPECT_EQ(generic_processor_info(2, 0x14), 1);
		KEXPECT_EQ(generic_processor_info(6, 0x14), 3);
		// A version of 0 is a firmware slip, not a refusal.
		KEXPECT_EQ(generic_processor_info(8, 0), 4);
		KEXPECT_EQ(generic_processor_info(10, 0x10), 5);
		KEXPECT_EQ(disabled_cpus, 0);
	}
#endif
}

KTEST(apic_probe, eilvt_reservation)
{
#ifndef KORVA_HOST
	KTEST_SKIP("the registers are simulated on the host only");
#else
	struct apic *saved = apic;
	apic = &apic_flat;
	eilvt_reset_for_test();
	native_apic_mem_write(APIC_EILVTn(0), APIC_LVT_MASKED);
	KEXPECT_EQ(setup_APIC_eilvt(0, 0xf9, APIC_EILVT_MSG_FIX, 0), 0);
	KEXPECT_EQ(native_apic_mem_read(APIC_EILVTn(0)), 0xf9u);
	// Another CPU, its own register masked: the same vector is fine, a
	// different one is refused and the register left alone.
	native_apic_mem_write(APIC_EILVTn(0), APIC_LVT_MASKED);
	KEXPECT_EQ(setup_APIC_eilvt(0, 0xf9, APIC_EILVT_MSG_FIX, 0), 0);
	native_apic_mem_write(APIC_EILVTn(0), APIC_LVT_MASKED);
	KEXPECT_EQ(setup_APIC_eilvt(0, 0xfa, APIC_EILVT_MSG_FIX, 0), -EINVAL);
	KEXPECT_EQ(native_apic_mem_read(APIC_EILVTn(0)), APIC_LVT_MASKED);
	// Masked with vector 0 claims nothing and always passes.
	KEXPECT_EQ(setup_APIC_eilvt(0, 0, APIC_EILVT_MSG_FIX, 1), 0);
	KEXPECT_EQ(setup_APIC_eilvt(4, 0xf9, APIC_EILVT_MSG_FIX, 0), -EINVAL);
	// This CPU's register already holds another live vector.
	native_apic_mem_write(APIC_EILVTn(1), 0xf8);
	KEXPECT_EQ(setup_APIC_eilvt(1, 0xfa, APIC_EILVT_MSG_FIX, 0), -EBUSY);
	KEXPECT_EQ(native_apic_mem_read(APIC_EILVTn(1)), 0xf8u);
	eilvt_reset_for_test();
	apic = saved;
#endif
}

KTEST(apic_probe, disconnect_bsp)
{
#ifndef KORVA_HOST
	KTEST_SKIP("the registers are simulated on the host only");
#else
	struct apic *saved = apic;
	apic = &apic_flat;
	static const struct {
		int virt_wire;
		u32 lvt0_before, lvt0_after;
	} cases[] = {
		{0, 0x1a7ff, 0x057ff},
		{1, 0x00700, 0x10000},
	};
	for (const auto &c : cases) {
		native_apic_mem_write(APIC_SPIV, 0x3ff);
		native_apic_mem_write(APIC_LVT0, c.lvt0_before);
		native_apic_mem_write(APIC_LVT1, 0x1e4ee);
		disconnect_bsp_APIC(c.virt_wire);
		KEXPECT_EQ(native_apic_mem_read(APIC_SPIV), 0x30fu);
		KEXPECT_EQ(native_apic_mem_read(APIC_LVT0), c.lvt0_after);
		KEXPECT_EQ(native_apic_mem_read(APIC_LVT1), 0x054eeu);
	}
	apic = saved;
#endif
}
