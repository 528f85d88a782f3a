// What every APIC driver shares: the map of present APIC IDs, the
// operations common to several drivers, and the registration of the
// processors firmware reports, which numbers them.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/numa.h>
#include <asm/smp.h>
#include <korva/acpi.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/string.h>

int disable_apic;
u32 boot_cpu_physical_apicid = 0xffffffffu;
u8 boot_cpu_apic_version;
u32 disabled_cpu_apicid = BAD_APICID;
u32 max_physical_apicid;
unsigned long phys_cpu_present_map[MAX_LOCAL_APIC_IDS / 64];

// The APIC ID of each logical CPU number, kept for the life of the system
// so that a processor added again gets the number it had.
template <typename T, T fill> struct cpu_table {
	T id[NR_CPUS];
	constexpr cpu_table() : id()
	{
		for (T &x : id)
			x = fill;
	}
};
static constinit cpu_table<int, -1> cpuid_table;
int *const cpuid_to_apicid = cpuid_table.id;
int nr_logical_cpuids = 1;

// As firmware listed them; written through the early array until the
// per-CPU areas exist.
static constinit cpu_table<u16, BAD_APICID> bios_apicid_table;
u16 *x86_bios_cpu_apicid_early_ptr = bios_apicid_table.id;
DEFINE_PER_CPU(u16, x86_bios_cpu_apicid) = BAD_APICID;

DECLARE_PER_CPU(u32, x86_cpu_to_apicid);

static bool physid_isset(u32 apicid) { return apicid < MAX_LOCAL_APIC_IDS && test_bit(apicid, phys_cpu_present_map); }

bool acpi_fadt_forces_physical(void)
{
	constexpr u32 ACPI_FADT_APIC_PHYSICAL = 1u << 19;
	return acpi_gbl_FADT.header.revision > 2 && (acpi_gbl_FADT.flags & ACPI_FADT_APIC_PHYSICAL);
}

int default_cpu_present_to_apicid(int cpu)
{
	if (cpu >= 0 && static_cast<unsigned int>(cpu) < nr_cpu_ids && cpu_present(static_cast<unsigned int>(cpu)))
		return per_cpu(x86_bios_cpu_apicid, static_cast<unsigned int>(cpu));
	return BAD_APICID;
}

int default_check_phys_apicid_present(int apicid) { return apicid >= 0 && physid_isset(static_cast<u32>(apicid)); }

bool default_check_apicid_used(void *map, int apicid)
{
	return apicid >= 0 && static_cast<u32>(apicid) < MAX_LOCAL_APIC_IDS &&
	       test_bit(static_cast<unsigned int>(apicid), static_cast<unsigned long *>(map));
}

void default_ioapic_phys_id_map(void *phys_map, void *retmap) { memcpy(retmap, phys_map, sizeof(phys_cpu_present_map)); }

void physid_set_mask_of_physid(int apicid, void *map)
{
	memset(map, 0, sizeof(phys_cpu_present_map));
	if (apicid >= 0 && static_cast<u32>(apicid) < MAX_LOCAL_APIC_IDS)
		set_bit(static_cast<unsigned int>(apicid), static_cast<unsigned long *>(map));
}

int default_apic_id_valid(u32 apicid) { return apicid < 255; }
u32 apic_default_calc_apicid(unsigned int cpu) { return per_cpu(x86_cpu_to_apicid, cpu); }
u32 apic_flat_calc_apicid(unsigned int cpu) { return 1u << cpu; }

void default_inquire_remote_apic(int apicid)
{
	if (apic_verbosity >= APIC_DEBUG)
		__inquire_remote_apic(apicid);
}

static int __init apic_set_disabled_cpu_apicid(char *arg)
{
	int id;
	if (!arg || get_option(&arg, &id) == 0)
		return -EINVAL;
	disabled_cpu_apicid = static_cast<u32>(id);
	return 0;
}
early_param("disable_cpu_apicid", apic_set_disabled_cpu_apicid);

// nr_cpu_ids counts only the boot CPU until the possible map is filled,
// which happens after the firmware tables are read: until then the limit
// is the compiled one.
// Once the per-CPU areas exist (the early tables are gone) the possible
// processors are fixed: one added later must be one of them.
static unsigned int processor_limit(void)
{
	return nr_cpu_ids > 1 || !x86_cpu_to_apicid_early_ptr ? nr_cpu_ids : NR_CPUS;
}

// The boot CPU is always number 0; any other APIC ID keeps the number it
// had before, or takes the next free one.
static int allocate_logical_cpuid(u32 apicid)
{
	if (apicid == boot_cpu_physical_apicid) {
		cpuid_to_apicid[0] = static_cast<int>(apicid);
		return 0;
	}
	for (int i = 0; i < nr_logical_cpuids; i++)
		if (cpuid_to_apicid[i] == static_cast<int>(apicid))
			return i;
	if (static_cast<unsigned int>(nr_logical_cpuids) >= processor_limit()) {
		static bool reported;
		if (!reported) {
			reported = true;
			WARN(1,
			     "APIC: NR_CPUS/possible_cpus limit of %u reached. Processor %d/0x%x and the rest are ignored.\n",
			     processor_limit(), nr_logical_cpuids, apicid);
		}
		return -EINVAL;
	}
	cpuid_to_apicid[nr_logical_cpuids] = static_cast<int>(apicid);
	return nr_logical_cpuids++;
}

int generic_processor_info(int apicid_in, int version)
{
	u32 apicid = static_cast<u32>(apicid_in);
	unsigned int limit = processor_limit();
	bool boot_cpu_detected = physid_isset(boot_cpu_physical_apicid);

	if (disabled_cpu_apicid != BAD_APICID && disabled_cpu_apicid != read_apic_id() &&
	    disabled_cpu_apicid == apicid) {
		int thiscpu = num_processors + disabled_cpus;
		pr_warn("APIC: Disabling requested cpu. Processor %d/0x%x ignored.\n", thiscpu, apicid);
		disabled_cpus++;
		return -ENODEV;
	}
	// The boot CPU may come last in the table: it keeps a slot.
	if (!boot_cpu_detected && static_cast<unsigned int>(num_processors) + 1 >= limit &&
	    apicid != boot_cpu_physical_apicid) {
		int thiscpu = static_cast<int>(limit) + disabled_cpus - 1;
		pr_warn("APIC: NR_CPUS/possible_cpus limit of %i almost reached. Keeping one slot for boot cpu.  Processor %d/0x%x ignored.\n",
			limit, thiscpu, apicid);
		disabled_cpus++;
		return -ENODEV;
	}
	if (static_cast<unsigned int>(num_processors) >= limit) {
		int thiscpu = static_cast<int>(limit) + disabled_cpus;
		pr_warn("APIC: NR_CPUS/possible_cpus limit of %i reached. Processor %d/0x%x ignored.\n", limit, thiscpu,
			apicid);
		disabled_cpus++;
		return -EINVAL;
	}

	int cpu = allocate_logical_cpuid(apicid);
	if (cpu < 0) {
		disabled_cpus++;
		return -EINVAL;
	}

	if (version == 0) {
		pr_warn("BIOS bug: APIC version is 0 for CPU %d/0x%x, fixing up to 0x10\n", cpu, apicid);
		version = 0x10;
	}
	if (version != boot_cpu_apic_version)
		pr_warn("BIOS bug: APIC version mismatch, boot CPU: %x, CPU %d: version %x\n", boot_cpu_apic_version,
			cpu, version);

	if (apicid > max_physical_apicid)
		max_physical_apicid = apicid;
	if (x86_cpu_to_apicid_early_ptr) {
		x86_cpu_to_apicid_early_ptr[cpu] = static_cast<u16>(apicid);
		x86_bios_cpu_apicid_early_ptr[cpu] = static_cast<u16>(apicid);
	} else {
		per_cpu(x86_cpu_to_apicid, static_cast<unsigned int>(cpu)) = apicid;
		per_cpu(x86_bios_cpu_apicid, static_cast<unsigned int>(cpu)) = static_cast<u16>(apicid);
	}
	set_cpu_possible(static_cast<unsigned int>(cpu), true);
	if (apicid < MAX_LOCAL_APIC_IDS)
		set_bit(apicid, phys_cpu_present_map);
	set_cpu_present(static_cast<unsigned int>(cpu), true);
	num_processors++;
	return cpu;
}

bool arch_match_cpu_phys_id(int cpu, u64 phys_id)
{
	return cpu >= 0 && static_cast<unsigned int>(cpu) < NR_CPUS && phys_id == static_cast<u64>(cpuid_to_apicid[cpu]);
}

// The extended LVT entries are shared out by offset among all CPUs: the
// first user of an offset fixes its vector for everyone. A masked entry
// with vector 0 claims nothing.
static u32 eilvt_offsets[APIC_EILVT_NR_MAX];

static constexpr u32 EILVT_MASKED = APIC_LVT_MASKED;
static inline bool eilvt_entry_is_changeable(u32 old, u32 next)
{
	return (old & EILVT_MASKED) || (next == EILVT_MASKED) || ((next & ~EILVT_MASKED) == old);
}

static u32 reserve_eilvt_offset(unsigned int offset, u32 next)
{
	if (offset >= APIC_EILVT_NR_MAX)
		return ~0u;
	u32 rsvd = __atomic_load_n(&eilvt_offsets[offset], __ATOMIC_RELAXED);
	u32 vector;
	do {
		vector = rsvd & ~EILVT_MASKED;
		if (vector && !eilvt_entry_is_changeable(vector, next))
			return rsvd;
	} while (!__atomic_compare_exchange_n(&eilvt_offsets[offset], &rsvd, next, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	rsvd = next & ~EILVT_MASKED;
	if (rsvd && rsvd != vector)
		pr_info("LVT offset %d assigned for vector 0x%02x\n", offset, rsvd);
	return next;
}

int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	unsigned long reg = APIC_EILVTn(offset);
	u32 next = (static_cast<u32>(mask) << 16) | (static_cast<u32>(msg_type) << 8) | vector;
	u32 old = apic_read(static_cast<u32>(reg));
	u32 reserved = reserve_eilvt_offset(offset, next);
	if (reserved != next) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on another cpu\n",
		       smp_processor_id(), reg, offset, next, reserved);
		return -EINVAL;
	}
	if (!eilvt_entry_is_changeable(old, next)) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on this cpu\n",
		       smp_processor_id(), reg, offset, next, old);
		return -EBUSY;
	}
	apic_write(static_cast<u32>(reg), next);
	return 0;
}

// Test hook: forget every reservation.
void eilvt_reset_for_test(void)
{
	for (u32 &o : eilvt_offsets)
		__atomic_store_n(&o, 0u, __ATOMIC_RELAXED);
}

// Old APICs take part in bus arbitration by an ID that a level INIT to all
// sets to the APIC ID. Modern ones (AMD, version 0x14 and up) do not.
static bool modern_apic(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xf)
		return true;
	return (apic_read(APIC_LVR) & 0xff) >= 0x14;
}

void sync_Arb_IDs(void)
{
	if (modern_apic() || boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		return;
	apic_wait_icr_idle();
	apic_printk(APIC_DEBUG, KERN_INFO "Synchronizing Arb IDs.\n");
	apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

// Back to the firmware's virtual-wire mode: the 8259 reaches the CPU
// through LINT0 (unless an IO-APIC pin carries ExtINT), NMIs through LINT1.
void disconnect_bsp_APIC(int virt_wire_setup)
{
	u32 value = apic_read(APIC_SPIV);
	value &= ~0xffu;
	value |= APIC_SPIV_APIC_ENABLED | 0xf;
	apic_write(APIC_SPIV, value);
	if (!virt_wire_setup) {
		value = apic_read(APIC_LVT0);
		value &= ~(0x700u | APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR |
			   APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED);
		value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING | APIC_DM_EXTINT;
		apic_write(APIC_LVT0, value);
	} else {
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	}
	value = apic_read(APIC_LVT1);
	value &= ~(0x700u | APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR | APIC_LVT_LEVEL_TRIGGER |
		   APIC_LVT_MASKED);
	value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING | APIC_DM_NMI;
	apic_write(APIC_LVT1, value);
}
