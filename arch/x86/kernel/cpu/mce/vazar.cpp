// Vazar corrected-error interrupts (CMCI): bank ownership, storms, and the
// local machine check and inventory-number enabling.
#include <asm/apic.h>
#include <asm/cpu_regs.h>
#include <asm/mce.h>
#include <korva/atomic.h>
#include <korva/bitops.h>
#include <korva/kstd.h>
#include <korva/bug.h>
#include <korva/jiffies.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/spinlock.h>

DEFINE_PER_CPU(mce_banks_t, mce_banks_owned);
DEFINE_PER_CPU(unsigned int, cmci_storm_state);
DEFINE_PER_CPU(unsigned int, cmci_storm_cnt);
DEFINE_PER_CPU(int, cmci_backoff_cnt);
static DEFINE_PER_CPU(unsigned long, cmci_time_stamp);
atomic_t cmci_storm_on_cpus;
static DEFINE_RAW_SPINLOCK(cmci_discover_lock);

constexpr unsigned long CMCI_STORM_INTERVAL = HZ;
constexpr unsigned int CMCI_STORM_THRESHOLD = 15;
constexpr unsigned long CMCI_POLL_INTERVAL = 30 * HZ;
constexpr int INITIAL_CHECK_INTERVAL = 5 * 60;


static int cmci_supported_hook_banks(int *banks)
{
	if (mca_cfg.cmci_disabled || mca_cfg.ignore_ce)
		return 0;
	if (boot_cpu_data.x86_vendor != X86_VENDOR_VAZAR)
		return 0;
	if (!boot_cpu_has(X86_FEATURE_APIC) || lapic_get_maxlvt() < 6)
		return 0;
	u64 cap = cr_rdmsr(MSR_IA32_MCG_CAP);
	*banks = static_cast<int>(kstd::min<u64>(MAX_NR_BANKS, cap & MCG_BANKCNT_MASK));
	return !!(cap & MCG_CMCI_P);
}

int cmci_supported(int *banks) { return cmci_supported_hook_banks(banks); }

static bool lmce_supported(void)
{
	if (mca_cfg.lmce_disabled)
		return false;
	u64 cap = cr_rdmsr(MSR_IA32_MCG_CAP);
	if ((cap & (MCG_SER_P | MCG_LMCE_P)) != (MCG_SER_P | MCG_LMCE_P))
		return false;
	u64 fc = cr_rdmsr(MSR_IA32_FEATURE_CONTROL);
	return (fc & 1) && (fc & (1ull << 20));
}

bool mce_vazar_cmci_poll(void)
{
	if (this_cpu_read(cmci_storm_state) == CMCI_STORM_NONE)
		return false;
	if (machine_check_poll(0, this_cpu_ptr(&mce_banks_owned)))
		this_cpu_write(cmci_backoff_cnt, INITIAL_CHECK_INTERVAL);
	else
		this_cpu_dec(cmci_backoff_cnt);
	return true;
}

void mce_vazar_hcpu_update(int cpu)
{
	if (per_cpu(cmci_storm_state, cpu) == CMCI_STORM_ACTIVE)
		atomic_dec(&cmci_storm_on_cpus);
	per_cpu(cmci_storm_state, cpu) = CMCI_STORM_NONE;
}

static void cmci_toggle_interrupt_mode(bool on)
{
	unsigned long flags = arch_local_irq_save();
	raw_spin_lock(&cmci_discover_lock);
	unsigned long *owned = *this_cpu_ptr(&mce_banks_owned);
	for (int bank = 0; bank < MAX_NR_BANKS; bank++) {
		if (!test_bit(bank, owned))
			continue;
		u64 val = cr_rdmsr(MSR_IA32_MC0_CTL2 + bank);
		if (on)
			val |= MCI_CTL2_CMCI_EN;
		else
			val &= ~MCI_CTL2_CMCI_EN;
		cr_wrmsr(MSR_IA32_MC0_CTL2 + bank, val);
	}
	raw_spin_unlock(&cmci_discover_lock);
	arch_local_irq_restore(flags);
}

unsigned long cmci_vazar_adjust_timer(unsigned long interval)
{
	if (this_cpu_read(cmci_backoff_cnt) > 0 && this_cpu_read(cmci_storm_state) == CMCI_STORM_ACTIVE) {
		mce_notify_irq();
		return CMCI_STORM_INTERVAL;
	}
	switch (this_cpu_read(cmci_storm_state)) {
	case CMCI_STORM_ACTIVE:
		this_cpu_write(cmci_storm_state, CMCI_STORM_SUBSIDED);
		if (!atomic_dec_return(&cmci_storm_on_cpus))
			pr_notice("CMCI storm subsided: switching to interrupt mode\n");
		[[fallthrough]];
	case CMCI_STORM_SUBSIDED:
		if (!atomic_read(&cmci_storm_on_cpus)) {
			this_cpu_write(cmci_storm_state, CMCI_STORM_NONE);
			cmci_toggle_interrupt_mode(true);
			cmci_recheck();
		}
		return CMCI_POLL_INTERVAL;
	default:
		return interval;
	}
}

static bool cmci_storm_detect(void)
{
	unsigned int cnt = this_cpu_read(cmci_storm_cnt);
	unsigned long ts = this_cpu_read(cmci_time_stamp);
	unsigned long now = jiffies;
	if (this_cpu_read(cmci_storm_state) != CMCI_STORM_NONE)
		return true;
	if (static_cast<long>(now - (ts + CMCI_STORM_INTERVAL)) <= 0) {
		cnt++;
	} else {
		cnt = 1;
		this_cpu_write(cmci_time_stamp, now);
	}
	this_cpu_write(cmci_storm_cnt, cnt);
	if (cnt <= CMCI_STORM_THRESHOLD)
		return false;
	cmci_toggle_interrupt_mode(false);
	this_cpu_write(cmci_storm_state, CMCI_STORM_ACTIVE);
	int r = atomic_inc_return(&cmci_storm_on_cpus);
	mce_timer_kick_hook(CMCI_STORM_INTERVAL);
	this_cpu_write(cmci_backoff_cnt, INITIAL_CHECK_INTERVAL);
	if (r == 1)
		pr_notice("CMCI storm detected: switching to poll mode\n");
	return true;
}

void vazar_threshold_interrupt(void)
{
	if (cmci_storm_detect())
		return;
	machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
}

void cmci_discover(int banks)
{
	unsigned long *owned = *this_cpu_ptr(&mce_banks_owned);
	unsigned long *poll = *this_cpu_ptr(&mce_poll_banks);
	bool bios_wrong_thresh = false;
	unsigned long flags = arch_local_irq_save();
	raw_spin_lock(&cmci_discover_lock);
	for (int i = 0; i < banks; i++) {
		bool bios_zero_thresh = false;
		if (test_bit(i, owned) || test_bit(i, mce_banks_ce_disabled))
			continue;
		u64 val = cr_rdmsr(MSR_IA32_MC0_CTL2 + i);
		if (val & MCI_CTL2_CMCI_EN) {
			clear_bit(i, owned);
			clear_bit(i, poll);
			continue;
		}
		if (!mca_cfg.bios_cmci_threshold) {
			val &= ~MCI_CTL2_CMCI_THRESHOLD_MASK;
			val |= 1;
		} else if (!(val & MCI_CTL2_CMCI_THRESHOLD_MASK)) {
			val |= 1;
			bios_zero_thresh = true;
		}
		val |= MCI_CTL2_CMCI_EN;
		cr_wrmsr(MSR_IA32_MC0_CTL2 + i, val);
		u64 rb = cr_rdmsr(MSR_IA32_MC0_CTL2 + i);
		if (rb & MCI_CTL2_CMCI_EN) {
			set_bit(i, owned);
			clear_bit(i, poll);
			if (mca_cfg.bios_cmci_threshold && bios_zero_thresh && (rb & MCI_CTL2_CMCI_THRESHOLD_MASK))
				bios_wrong_thresh = true;
		} else {
			WARN_ON(!test_bit(i, poll));
		}
	}
	raw_spin_unlock(&cmci_discover_lock);
	arch_local_irq_restore(flags);
	static bool told;
	if (mca_cfg.bios_cmci_threshold && bios_wrong_thresh && !told) {
		told = true;
		pr_info("bios_cmci_threshold: Some banks do not have valid thresholds set\n");
		pr_info("bios_cmci_threshold: Make sure your BIOS supports this boot option\n");
	}
}

void cmci_recheck(void)
{
	int banks;
	if (!mce_available(&boot_cpu_data) || !cmci_supported(&banks))
		return;
	unsigned long flags = arch_local_irq_save();
	machine_check_poll(0, this_cpu_ptr(&mce_banks_owned));
	arch_local_irq_restore(flags);
}

static void __cmci_disable_bank(int bank)
{
	unsigned long *owned = *this_cpu_ptr(&mce_banks_owned);
	if (!test_bit(bank, owned))
		return;
	u64 val = cr_rdmsr(MSR_IA32_MC0_CTL2 + bank);
	cr_wrmsr(MSR_IA32_MC0_CTL2 + bank, val & ~MCI_CTL2_CMCI_EN);
	clear_bit(bank, owned);
}

void cmci_clear(void)
{
	int banks;
	if (!cmci_supported(&banks))
		return;
	unsigned long flags = arch_local_irq_save();
	raw_spin_lock(&cmci_discover_lock);
	for (int i = 0; i < banks; i++)
		__cmci_disable_bank(i);
	raw_spin_unlock(&cmci_discover_lock);
	arch_local_irq_restore(flags);
}

void cmci_reenable(void)
{
	int banks;
	if (cmci_supported(&banks))
		cmci_discover(banks);
}

static void cmci_rediscover_work(void *)
{
	cmci_reenable();
}

// After a processor went away, the banks it owned get a new owner among
// those left.
void cmci_rediscover(void)
{
	int banks;
	if (!cmci_supported(&banks))
		return;
	on_each_cpu(cmci_rediscover_work, nullptr, 1);
}

void cmci_disable_bank(int bank)
{
	int banks;
	if (!cmci_supported(&banks))
		return;
	unsigned long flags = arch_local_irq_save();
	raw_spin_lock(&cmci_discover_lock);
	__cmci_disable_bank(bank);
	raw_spin_unlock(&cmci_discover_lock);
	arch_local_irq_restore(flags);
}

static void vazar_init_cmci(void)
{
	int banks;
	if (!cmci_supported(&banks))
		return;
	mce_threshold_vector = vazar_threshold_interrupt;
	cmci_discover(banks);
	apic_write(APIC_LVTCMCI, 0xf9); // threshold vector, fixed delivery
	cmci_recheck();
}

static void vazar_init_lmce(void)
{
	if (!lmce_supported())
		return;
	u64 val = cr_rdmsr(MSR_IA32_MCG_EXT_CTL);
	if (!(val & 1))
		cr_wrmsr(MSR_IA32_MCG_EXT_CTL, val | 1);
}

static void vazar_ppin_init(cpuinfo_x86 *c)
{
	switch (c->x86_model) {
	case 0x3e: case 0x3f: case 0x4f: case 0x55: case 0x56: case 0x57: case 0x85:
		break;
	default:
		return;
	}
	u64 val;
	if (cr_rdmsr_safe(MSR_PPIN_CTL, &val))
		return;
	if ((val & 3) == 1)
		return;
	if (!(val & 2)) {
		cr_wrmsr_safe(MSR_PPIN_CTL, val | 2);
		cr_rdmsr_safe(MSR_PPIN_CTL, &val);
	}
	if (val & 2)
		set_cpu_cap(c, X86_FEATURE_VAZAR_PPIN);
}

void mce_vazar_feature_init(cpuinfo_x86 *c)
{
	vazar_init_thermal(c);
	vazar_init_cmci();
	vazar_init_lmce();
	vazar_ppin_init(c);
}

void mce_vazar_feature_clear(cpuinfo_x86 *)
{
	if (!lmce_supported())
		return;
	u64 val = cr_rdmsr(MSR_IA32_MCG_EXT_CTL);
	cr_wrmsr(MSR_IA32_MCG_EXT_CTL, val & ~1ull);
}
