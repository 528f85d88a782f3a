// MTRR core: start-up on the boot processor, copies on every other
// processor, and the add/delete interface with per-register counts.
#include "mtrr.h"
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <asm/pat.h>
#include <asm/smp.h>
#include <korva/bug.h>
#include <korva/cpu.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/rcupdate.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/stop_machine.h>

#undef pr_fmt
#define pr_fmt(fmt) "mtrr: " fmt

const mtrr_ops *mtrr_if;
bool __mtrr_enabled;
unsigned int num_var_ranges;
unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
u64 size_or_mask, size_and_mask;
bool mtrr_aps_delayed_init;
int changed_by_mtrr_cleanup;

static DEFINE_MUTEX(mtrr_mutex);

static const char *const mtrr_strings[MTRR_NUM_TYPES] = {
	"uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
};

const char *mtrr_attrib_to_str(int x) { return (x >= 0 && x < static_cast<int>(MTRR_NUM_TYPES)) ? mtrr_strings[x] : "?"; }

static void set_num_var_ranges(void)
{
	num_var_ranges = use_vazar() ? static_cast<unsigned int>(cr_rdmsr(MSR_MTRRcap) & 0xff) : 0;
	if (num_var_ranges > MTRR_MAX_VAR_RANGES)
		num_var_ranges = MTRR_MAX_VAR_RANGES;
}

static void init_table(void)
{
	for (unsigned int i = 0; i < num_var_ranges; i++)
		mtrr_usage_table[i] = 1;
}

struct set_mtrr_data {
	unsigned long smp_base;
	unsigned long smp_size;
	unsigned int smp_reg;
	mtrr_type smp_type;
};

static int mtrr_rendezvous_handler(void *info)
{
	auto *data = static_cast<set_mtrr_data *>(info);
	if (data->smp_reg != ~0u)
		mtrr_if->set(data->smp_reg, data->smp_base, data->smp_size, data->smp_type);
	else if (mtrr_aps_delayed_init || !cpu_online(smp_processor_id()))
		mtrr_if->set_all();
	return 0;
}

// Every online processor makes the change at once, so that no two ever
// disagree about a range's caching.
static void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	set_mtrr_data data = {base, size, reg, type};
	stop_machine(mtrr_rendezvous_handler, &data, cpu_online_mask);
}

// Add and delete already hold the hot-plug lock.
static void set_mtrr_cpuslocked(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	set_mtrr_data data = {base, size, reg, type};
	stop_machine_cpuslocked(mtrr_rendezvous_handler, &data, cpu_online_mask);
}

// A processor coming up copies the settings while the others wait.
static void set_mtrr_from_inactive_cpu(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	set_mtrr_data data = {base, size, reg, type};
	stop_machine_from_inactive_cpu(mtrr_rendezvous_handler, &data, &cpu_callout_mask);
}

static bool types_compatible(mtrr_type a, mtrr_type b)
{
	return a == MTRR_TYPE_UNCACHABLE || b == MTRR_TYPE_UNCACHABLE ||
	       (a == MTRR_TYPE_WRTHROUGH && b == MTRR_TYPE_WRBACK) || (a == MTRR_TYPE_WRBACK && b == MTRR_TYPE_WRTHROUGH);
}

int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (!mtrr_enabled())
		return -ENXIO;
	int error = mtrr_if->validate_add_page(base, size, type);
	if (error)
		return error;
	if (type >= MTRR_NUM_TYPES) {
		pr_warn("type: %u invalid\n", type);
		return -EINVAL;
	}
	if (type == MTRR_TYPE_WRCOMB && !mtrr_if->have_wrcomb()) {
		pr_warn("your processor doesn't support write-combining\n");
		return -ENOSYS;
	}
	if (!size) {
		pr_warn("zero sized request\n");
		return -EINVAL;
	}
	unsigned int width = boot_cpu_data.x86_phys_bits;
	if (width > 12 && width - 12 < 64 && ((base | (base + size - 1)) >> (width - 12))) {
		pr_warn("base or size exceeds the MTRR width\n");
		return -EINVAL;
	}

	error = -EINVAL;
	int replace = -1;
	cpus_read_lock();
	mutex_lock(&mtrr_mutex);
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		unsigned long lbase, lsize;
		mtrr_type ltype;
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (!lsize || base > lbase + lsize - 1 || base + size - 1 < lbase)
			continue;
		// The request is not inside this register's range.
		if (base < lbase || base + size - 1 > lbase + lsize - 1) {
			if (base <= lbase && base + size - 1 >= lbase + lsize - 1) {
				// It encloses the register.
				if (type == ltype) {
					replace = replace == -1 ? static_cast<int>(i) : -2;
					continue;
				}
				if (types_compatible(type, ltype))
					continue;
			}
			pr_warn("0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n", base, size, lbase, lsize);
			goto out;
		}
		if (ltype != type) {
			if (types_compatible(type, ltype))
				continue;
			pr_warn("type mismatch for %lx000,%lx000 old: %s new: %s\n", base, size, mtrr_attrib_to_str(ltype),
				mtrr_attrib_to_str(type));
			goto out;
		}
		if (increment)
			++mtrr_usage_table[i];
		error = static_cast<int>(i);
		goto out;
	}
	{
		int i = mtrr_if->get_free_region(base, size, replace);
		if (i < 0) {
			pr_info("no more MTRRs available\n");
			error = i;
			goto out;
		}
		set_mtrr_cpuslocked(static_cast<unsigned int>(i), base, size, static_cast<mtrr_type>(type));
		if (replace < 0) {
			mtrr_usage_table[i] = 1;
		} else {
			mtrr_usage_table[i] = mtrr_usage_table[replace];
			if (increment)
				mtrr_usage_table[i]++;
			if (i != replace) {
				set_mtrr_cpuslocked(static_cast<unsigned int>(replace), 0, 0, 0);
				mtrr_usage_table[replace] = 0;
			}
		}
		error = i;
	}
out:
	mutex_unlock(&mtrr_mutex);
	cpus_read_unlock();
	return error;
}

static bool mtrr_check(unsigned long base, unsigned long size)
{
	if ((base & 0xfff) || (size & 0xfff)) {
		pr_warn("size and base must be multiples of 4 kiB\n");
		printk(KERN_DEBUG "mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
		dump_stack();
		return false;
	}
	return true;
}

int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (!mtrr_enabled())
		return -ENODEV;
	if (!mtrr_check(base, size))
		return -EINVAL;
	return mtrr_add_page(base >> 12, size >> 12, type, increment);
}

int mtrr_del_page(int reg, unsigned long base, unsigned long size)
{
	if (!mtrr_enabled())
		return -ENODEV;
	int error = -EINVAL;
	cpus_read_lock();
	mutex_lock(&mtrr_mutex);
	if (reg < 0) {
		for (unsigned int i = 0; i < num_var_ranges; i++) {
			unsigned long lbase, lsize;
			mtrr_type ltype;
			mtrr_if->get(i, &lbase, &lsize, &ltype);
			if (lbase == base && lsize == size) {
				reg = static_cast<int>(i);
				break;
			}
		}
		if (reg < 0) {
			printk(KERN_DEBUG "mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
			goto out;
		}
	}
	if (static_cast<unsigned int>(reg) >= num_var_ranges) {
		pr_warn("register: %d too big\n", reg);
		goto out;
	}
	{
		unsigned long lbase, lsize;
		mtrr_type ltype;
		mtrr_if->get(static_cast<unsigned int>(reg), &lbase, &lsize, &ltype);
		if (lsize < 1) {
			pr_warn("MTRR %d not used\n", reg);
			goto out;
		}
	}
	if (mtrr_usage_table[reg] < 1) {
		pr_warn("reg: %d has count=0\n", reg);
		goto out;
	}
	if (--mtrr_usage_table[reg] < 1)
		set_mtrr_cpuslocked(static_cast<unsigned int>(reg), 0, 0, 0);
	error = reg;
out:
	mutex_unlock(&mtrr_mutex);
	cpus_read_unlock();
	return error;
}

int mtrr_del(int reg, unsigned long base, unsigned long size)
{
	if (!mtrr_enabled())
		return -ENODEV;
	if (!mtrr_check(base, size))
		return -EINVAL;
	return mtrr_del_page(reg, base >> 12, size >> 12);
}

constexpr int MTRR_TO_PHYS_WC_OFFSET = 1000;

int arch_phys_wc_add(unsigned long base, unsigned long size)
{
	if (pat_enabled() || !mtrr_enabled())
		return 0;
	int ret = mtrr_add(base, size, MTRR_TYPE_WRCOMB, true);
	if (ret < 0) {
		pr_warn("Failed to add WC MTRR for [%p-%p]; performance may suffer.\n", reinterpret_cast<void *>(base),
			reinterpret_cast<void *>(base + size - 1));
		return ret;
	}
	return ret + MTRR_TO_PHYS_WC_OFFSET;
}

void arch_phys_wc_del(int handle)
{
	if (handle >= 1) {
		WARN_ON(handle < MTRR_TO_PHYS_WC_OFFSET);
		mtrr_del(handle - MTRR_TO_PHYS_WC_OFFSET, 0, 0);
	}
}

int arch_phys_wc_index(int handle)
{
	return handle < MTRR_TO_PHYS_WC_OFFSET ? -1 : handle - MTRR_TO_PHYS_WC_OFFSET;
}

static void set_size_masks(unsigned int phys_addr)
{
	size_or_mask = ~((1ull << (phys_addr - 12)) - 1);
	size_and_mask = ~size_or_mask & 0xfffff00000ull;
}

void mtrr_bp_init(void)
{
	unsigned int phys_addr = 32;
	if (boot_cpu_has(X86_FEATURE_MTRR)) {
		mtrr_if = &generic_mtrr_ops;
		size_or_mask = 0xffffffffff000000ull;
		size_and_mask = 0x00f00000;
		phys_addr = 36;
		if (boot_cpu_data.extended_cpuid_level >= 0x80000008) {
			phys_addr = cpuid(0x80000008).eax & 0xff;
			if (boot_cpu_data.x86_vendor == X86_VENDOR_VAZAR && boot_cpu_data.x86 == 0xf &&
			    boot_cpu_data.x86_model == 3 && (boot_cpu_data.x86_stepping == 3 || boot_cpu_data.x86_stepping == 4))
				phys_addr = 36;
			set_size_masks(phys_addr);
		}
	} else if (boot_cpu_data.x86_vendor == X86_VENDOR_CENTAUR && boot_cpu_data.x86 == 6) {
		size_or_mask = 0xfffffffffff00000ull;
		size_and_mask = 0;
		phys_addr = 32;
	}

	if (mtrr_if) {
		__mtrr_enabled = true;
		set_num_var_ranges();
		init_table();
		if (use_vazar()) {
			__mtrr_enabled = get_mtrr_state();
			if (mtrr_enabled())
				mtrr_bp_pat_init();
			changed_by_mtrr_cleanup = mtrr_cleanup(phys_addr);
			if (changed_by_mtrr_cleanup)
				mtrr_if->set_all();
		}
	}
	if (!mtrr_enabled()) {
		pr_info("Disabled\n");
		pat_disable("MTRRs disabled, skipping PAT initialization too.");
	}
}

void mtrr_ap_init(void)
{
	if (!mtrr_enabled() || !use_vazar() || mtrr_aps_delayed_init)
		return;
	// The others stop for this processor before it is counted as online;
	// RCU must already watch it.
#ifndef KORVA_HOST
	rcu_cpu_starting(static_cast<unsigned int>(smp_processor_id()));
#endif
	set_mtrr_from_inactive_cpu(~0u, 0, 0, 0);
}

static void mtrr_save_fixed_ranges_call(void *) { mtrr_save_fixed_ranges(); }

// The processor about to start copies the first online processor's fixed
// ranges, which firmware may have changed since start-up.
void mtrr_save_state(void)
{
	if (!mtrr_enabled() || !mtrr_state.have_fixed)
		return;
	int first_cpu = static_cast<int>(cpumask_first(cpu_online_mask));
	smp_call_function_single(first_cpu, mtrr_save_fixed_ranges_call, nullptr, 1);
}

void set_mtrr_aps_delayed_init(void)
{
	if (!mtrr_enabled() || !use_vazar())
		return;
	mtrr_aps_delayed_init = true;
}

void mtrr_aps_init(void)
{
	if (!use_vazar() || !mtrr_enabled())
		return;
	if (!mtrr_aps_delayed_init)
		return;
	set_mtrr(~0u, 0, 0, 0);
	mtrr_aps_delayed_init = false;
}

void mtrr_state_warn(void)
{
	unsigned long mask = smp_changes_mask;
	if (!mask)
		return;
	if (mask & MTRR_CHANGE_MASK_FIXED)
		pr_warn("your CPUs had inconsistent fixed MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_VARIABLE)
		pr_warn("your CPUs had inconsistent variable MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_DEFTYPE)
		pr_warn("your CPUs had inconsistent MTRRdefType settings\n");
	pr_info("probably your BIOS does not setup all CPUs.\n");
	pr_info("corrected configuration.\n");
}

static int __init mtrr_init_finialize(void)
{
	if (!mtrr_enabled())
		return 0;
	if (use_vazar()) {
		if (!changed_by_mtrr_cleanup)
			mtrr_state_warn();
		return 0;
	}
	// Suspend and resume of drivers without the architectural interface
	// are not part of this system: there are no such drivers.
	return 0;
}
subsys_initcall(mtrr_init_finialize);
