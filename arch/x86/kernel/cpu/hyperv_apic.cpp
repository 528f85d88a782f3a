// Hyper-V's replacements for the local APIC: IPIs by hypercall (to up to
// 64 virtual processors in registers, to more through sparse processor
// sets), and the EOI, ICR and task-priority registers through synthetic
// MSRs. Every hypercall path falls back to the APIC driver it replaced.
#include <asm/apic.h>
#include <asm/cpu_regs.h>
#include <asm/hyperv.h>
#include <korva/bitmap.h>
#include <korva/cpumask.h>
#include <korva/irqflags.h>
#include <korva/printk.h>
#include <korva/smp.h>

#undef pr_fmt
#define pr_fmt(fmt) "Hyper-V: " fmt

struct apic orig_apic;
static struct apic *enlightened;

// Sparse banks are only worth building below this many processors; above
// it the set names every processor.
constexpr u32 HV_MAX_SPARSE_VP = 4096;

static bool __send_ipi_mask_ex(const cpumask *mask, int vector)
{
	if (!(ms_hyperv.hints & HV_X64_EX_PROCESSOR_MASKS_RECOMMENDED))
		return false;
	// The input page is this CPU's until the hypercall returns.
	unsigned long flags = arch_local_irq_save();
	bool done = false;
	auto *ipi_arg = static_cast<hv_send_ipi_ex *>(
		hyperv_pcpu_input_arg ? hyperv_pcpu_input_arg[smp_processor_id()] : nullptr);
	if (ipi_arg) {
		ipi_arg->vector = static_cast<u32>(vector);
		ipi_arg->reserved = 0;
		hv_vpset *set = &ipi_arg->vp_set;
		unsigned int nr_bank = 0;
		bool ok = true;
		if (cpumask_equal(mask, cpu_present_mask) || hv_max_vp_index >= HV_MAX_SPARSE_VP) {
			set->format = HV_GENERIC_SET_ALL;
			set->valid_bank_mask = 0;
		} else {
			set->format = HV_GENERIC_SET_SPARSE_4K;
			for (unsigned int b = 0; b <= hv_max_vp_index / 64; b++)
				set->bank_contents[b] = 0;
			unsigned int cpu;
			for_each_cpu(cpu, mask) {
				u32 vp = hv_cpu_number_to_vp_number(cpu);
				if (vp == HV_VP_INDEX_INVALID || vp >= HV_MAX_SPARSE_VP) {
					ok = false;
					break;
				}
				set->bank_contents[vp / 64] |= 1ull << (vp % 64);
				if (vp / 64 + 1 > nr_bank)
					nr_bank = vp / 64 + 1;
			}
			set->valid_bank_mask = nr_bank >= 64 ? ~0ull : (1ull << nr_bank) - 1;
		}
		if (ok) {
			u64 control = HVCALL_SEND_IPI_EX | (static_cast<u64>(nr_bank) << HV_HYPERCALL_VARHEAD_OFFSET);
			done = (hv_do_hypercall(control, ipi_arg, nullptr) & HV_HYPERCALL_RESULT_MASK) == HV_STATUS_SUCCESS;
		}
	}
	arch_local_irq_restore(flags);
	return done;
}

bool __send_ipi_mask(const cpumask *mask, int vector)
{
	// INTERIM (docs/interim.md): the "hyperv_send_ipi_mask" trace event
	// comes with the other Hyper-V trace events and the TLB flush.
	if (cpumask_empty(mask))
		return true;
	if (!hv_hypercall_pg || vector < 0x10 || vector > 0xff)
		return false;
	unsigned int last = find_last_bit(mask->bits, nr_cpumask_bits);
	if (hv_cpu_number_to_vp_number(last) >= 64)
		return __send_ipi_mask_ex(mask, vector);
	u64 cpu_mask = 0;
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		u32 vp = hv_cpu_number_to_vp_number(cpu);
		if (vp == HV_VP_INDEX_INVALID)
			return false;
		if (vp >= 64)
			return __send_ipi_mask_ex(mask, vector);
		cpu_mask |= 1ull << vp;
	}
	u64 status = hv_do_fast_hypercall16(HVCALL_SEND_IPI, static_cast<u32>(vector), cpu_mask);
	return (status & HV_HYPERCALL_RESULT_MASK) == HV_STATUS_SUCCESS;
}

static bool __send_ipi_one(int cpu, int vector)
{
	cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu(static_cast<unsigned int>(cpu), &one);
	return __send_ipi_mask(&one, vector);
}

static void hv_send_ipi(int cpu, int vector)
{
	if (!__send_ipi_one(cpu, vector))
		orig_apic.send_IPI(cpu, vector);
}

static void hv_send_ipi_mask(const cpumask *mask, int vector)
{
	if (!__send_ipi_mask(mask, vector))
		orig_apic.send_IPI_mask(mask, vector);
}

static void hv_send_ipi_mask_allbutself(const cpumask *mask, int vector)
{
	cpumask others;
	cpumask_copy(&others, mask);
	cpumask_clear_cpu(smp_processor_id(), &others);
	if (!__send_ipi_mask(&others, vector))
		orig_apic.send_IPI_mask_allbutself(mask, vector);
}

static void hv_send_ipi_allbutself(int vector) { hv_send_ipi_mask_allbutself(cpu_online_mask, vector); }

static void hv_send_ipi_all(int vector)
{
	if (!__send_ipi_mask(cpu_online_mask, vector))
		orig_apic.send_IPI_all(vector);
}

static void hv_send_ipi_self(int vector)
{
	if (!__send_ipi_one(static_cast<int>(smp_processor_id()), vector))
		orig_apic.send_IPI_self(vector);
}

void hv_apic_eoi_write(u32, u32 val) { cr_wrmsr(HV_X64_MSR_EOI, val); }

u32 hv_apic_read(u32 reg)
{
	switch (reg) {
	case APIC_EOI:
		return static_cast<u32>(cr_rdmsr(HV_X64_MSR_EOI));
	case APIC_TASKPRI:
		return static_cast<u32>(cr_rdmsr(HV_X64_MSR_TPR));
	default:
		return native_apic_mem_read(reg);
	}
}

void hv_apic_write(u32 reg, u32 val)
{
	switch (reg) {
	case APIC_EOI:
		cr_wrmsr(HV_X64_MSR_EOI, val);
		break;
	case APIC_TASKPRI:
		cr_wrmsr(HV_X64_MSR_TPR, val);
		break;
	default:
		native_apic_mem_write(reg, val);
	}
}

// The destination sits in the top byte of the 64-bit register.
void hv_apic_icr_write(u32 low, u32 id) { cr_wrmsr(HV_X64_MSR_ICR, (static_cast<u64>(id) << 56) | low); }

u64 hv_apic_icr_read(void) { return cr_rdmsr(HV_X64_MSR_ICR); }

void hv_apic_init(void)
{
	if (ms_hyperv.hints & HV_X64_CLUSTER_IPI_RECOMMENDED) {
		pr_info("Using IPI hypercalls\n");
		orig_apic = *apic;
		enlightened = apic;
		apic->send_IPI = hv_send_ipi;
		apic->send_IPI_mask = hv_send_ipi_mask;
		apic->send_IPI_mask_allbutself = hv_send_ipi_mask_allbutself;
		apic->send_IPI_allbutself = hv_send_ipi_allbutself;
		apic->send_IPI_all = hv_send_ipi_all;
		apic->send_IPI_self = hv_send_ipi_self;
	}
	if (ms_hyperv.hints & HV_X64_APIC_ACCESS_RECOMMENDED) {
		pr_info("Using MSR based APIC access\n");
		if (!enlightened) {
			orig_apic = *apic;
			enlightened = apic;
		}
		apic_set_eoi_write(hv_apic_eoi_write);
		apic->read = hv_apic_read;
		apic->write = hv_apic_write;
		apic->icr_write = hv_apic_icr_write;
		apic->icr_read = hv_apic_icr_read;
	}
}

// Gives the driver its own operations back (tests).
void hv_apic_reset(void)
{
	if (!enlightened)
		return;
	if (enlightened->eoi_write == hv_apic_eoi_write) {
		for (struct apic *const *drv = __apicdrivers; drv < __apicdrivers_end; drv++)
			if ((*drv)->eoi_write == hv_apic_eoi_write)
				(*drv)->eoi_write = (*drv)->native_eoi_write;
	}
	*enlightened = orig_apic;
	enlightened = nullptr;
}
