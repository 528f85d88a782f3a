// Per-CPU enabling of the machine-check banks, polling with its adaptive
// timer, the boot options and the start-up and CPU lifecycle glue.
#include <asm/cpu_regs.h>
#include <asm/mce.h>
#include <korva/bitops.h>
#include <korva/kstd.h>
#include <korva/bug.h>
#include <korva/cpuhotplug.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/string.h>
#include <korva/timer.h>

#undef pr_fmt
#define pr_fmt(fmt) "mce: " fmt

unsigned long check_interval = 300;
static unsigned long mce_adjust_timer_default(unsigned long interval) { return interval; }
unsigned long (*mce_adjust_timer)(unsigned long interval) = mce_adjust_timer_default;
mce_banks_t mce_banks_ce_disabled;
DEFINE_PER_CPU(mce_banks_t, mce_poll_banks) = {~0ul};
static DEFINE_PER_CPU(timer_list, mce_timer);
static DEFINE_PER_CPU(unsigned long, mce_next_interval);

static void default_threshold_interrupt(void)
{
	pr_err("Unexpected threshold interrupt at vector %x\n", 0xf9);
}
void (*mce_threshold_vector)(void) = default_threshold_interrupt;

int mce_available(const cpuinfo_x86 *c)
{
	if (mca_cfg.disabled)
		return 0;
	return cpu_has(c, X86_FEATURE_MCE) && cpu_has(c, X86_FEATURE_MCA);
}

static const cpuinfo_x86 *this_cpu_info(void)
{
	int cpu = smp_processor_id();
	return cpu == 0 ? &boot_cpu_data : &per_cpu(cpu_info, cpu);
}

bool machine_check_poll(int flags, mce_banks_t *b)
{
	bool error_seen = false;
	mce m;
	this_cpu_inc(mce_poll_count);
	mce_setup(&m);
	m.mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	for (int i = 0; i < mca_cfg.banks; i++) {
		if (!mce_banks[i].ctl || !test_bit(i, *b))
			continue;
		m.misc = 0;
		m.addr = 0;
		m.bank = static_cast<u8>(i);
		m.status = mce_rdmsrl(msr_ops.status(i));
		if (!(m.status & MCI_STATUS_VAL))
			continue;
		if (!(flags & MCP_UC) && (m.status & MCI_STATUS_UC)) {
			if (!mca_cfg.ser)
				continue;
			bool take = !(m.status & MCI_STATUS_EN) ||
				    !(m.status & (MCI_STATUS_PCC | MCI_STATUS_S));
			if (!take)
				continue;
		}
		error_seen = true;
		mce_read_aux(&m, i);
		m.severity = static_cast<u8>(mce_severity(&m, mca_cfg.tolerant, nullptr, false));
		if (flags & MCP_TIMESTAMP)
			m.tsc = rdtsc();
		if (!(flags & MCP_DONTLOG) && !mca_cfg.dont_log_ce)
			mce_log(&m);
		else if (mce_usable_address(&m) && !mce_gen_pool_add(&m))
			mce_schedule_work();
		mce_wrmsrl(msr_ops.status(i), 0);
	}
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return error_seen;
}

// round_jiffies_relative: the interval ends on a whole second.
static unsigned long round_to_second(unsigned long j)
{
	unsigned long when = jiffies + j;
	unsigned long rounded = (when + HZ / 2) / HZ * HZ;
	return rounded > jiffies ? rounded - jiffies : j;
}

unsigned long mce_timer_next_interval(unsigned long iv, bool storm, bool new_records)
{
	if (storm)
		return mce_adjust_timer(iv);
	if (new_records)
		return kstd::max(iv / 2, HZ / 100);
	return kstd::min(iv * 2, round_to_second(check_interval * HZ));
}

static void __start_timer(timer_list *t, unsigned long interval)
{
	unsigned long when = jiffies + interval;
	unsigned long flags = arch_local_irq_save();
	if (!timer_pending(t) || time_before(when, t->expires))
		mod_timer(t, when);
	arch_local_irq_restore(flags);
}

static void mce_timer_fn(timer_list *t)
{
	WARN_ON(t != this_cpu_ptr(&mce_timer));
	unsigned long iv = this_cpu_read(mce_next_interval);
	bool storm = false;
	if (mce_available(this_cpu_info())) {
		machine_check_poll(0, this_cpu_ptr(&mce_poll_banks));
		storm = mce_vazar_cmci_poll();
	}
	iv = mce_timer_next_interval(iv, storm, storm ? false : mce_notify_irq());
	this_cpu_write(mce_next_interval, iv);
	__start_timer(t, iv);
}

static void mce_timer_kick(unsigned long interval)
{
	timer_list *t = this_cpu_ptr(&mce_timer);
	__start_timer(t, interval);
	if (interval < this_cpu_read(mce_next_interval))
		this_cpu_write(mce_next_interval, interval);
}
void (*mce_timer_kick_hook)(unsigned long interval) = mce_timer_kick;

static void mce_start_timer(timer_list *t)
{
	unsigned long iv = check_interval * HZ;
	// A CPU that was never enabled has no timer to start.
	if (mca_cfg.ignore_ce || !iv || !t->function)
		return;
	this_cpu_write(mce_next_interval, iv);
	__start_timer(t, iv);
}

static void __mcheck_cpu_init_timer(void)
{
	timer_setup(this_cpu_ptr(&mce_timer), mce_timer_fn, TIMER_PINNED);
}

static void mce_timer_delete_all(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (per_cpu(mce_timer, cpu).function)
			del_timer_sync(&per_cpu(mce_timer, cpu));
}

static int __mcheck_cpu_mce_banks_init(void)
{
	if (mce_banks)
		return 0;
	auto *b = static_cast<mce_bank *>(kzalloc(MAX_NR_BANKS * sizeof(mce_bank), GFP_KERNEL));
	if (!b)
		return -ENOMEM;
	for (int i = 0; i < MAX_NR_BANKS; i++) {
		b[i].ctl = ~0ull;
		b[i].init = 1;
	}
	mce_banks = b;
	return 0;
}

static int __mcheck_cpu_cap_init(void)
{
	u64 cap = cr_rdmsr(MSR_IA32_MCG_CAP);
	unsigned int b = cap & MCG_BANKCNT_MASK;
	if (b > MAX_NR_BANKS) {
		WARN_ONCE(1, "mce: CPU supports %u MCE banks\n", b);
		b = MAX_NR_BANKS;
	}
	mca_cfg.banks = static_cast<u8>(kstd::max<unsigned int>(mca_cfg.banks, b));
	if (int err = __mcheck_cpu_mce_banks_init())
		return err;
	if ((cap & MCG_EXT_P) && ((cap >> MCG_EXT_CNT_SHIFT) & 0xff) >= 9)
		mca_cfg.rip_msr = MSR_IA32_MCG_EIP;
	if (cap & MCG_SER_P)
		mca_cfg.ser = 1;
	return 0;
}

void __mcheck_cpu_init_generic(void)
{
	mce_banks_t all_banks;
	memset(all_banks, 0xff, sizeof(all_banks));
	int flags = MCP_UC;
	if (!mca_cfg.bootlog)
		flags |= MCP_DONTLOG;
	machine_check_poll(flags, &all_banks);
	cpu_regs.cr4_set_bits(1ul << 6);
	if (cr_rdmsr(MSR_IA32_MCG_CAP) & MCG_CTL_P)
		cr_wrmsr(MSR_IA32_MCG_CTL, ~0ull);
}

void __mcheck_cpu_init_clear_banks(void)
{
	for (int i = 0; i < mca_cfg.banks; i++) {
		if (!mce_banks[i].init)
			continue;
		cr_wrmsr(msr_ops.ctl(i), mce_banks[i].ctl);
		cr_wrmsr(msr_ops.status(i), 0);
	}
}

static bool amd_overflow_recov_quirk;

static int __mcheck_cpu_apply_quirks(cpuinfo_x86 *c)
{
	if (c->x86_vendor == X86_VENDOR_UNKNOWN) {
		pr_info("unknown CPU type - not enabling MCE support\n");
		return -EOPNOTSUPP;
	}
	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (c->x86 == 15 && mca_cfg.banks > 4)
			mce_banks[4].ctl &= ~(1ull << 10);
		if (c->x86 < 0x11 && mca_cfg.bootlog < 0)
			mca_cfg.bootlog = 0;
		if (c->x86 == 6 && mca_cfg.banks > 0)
			mce_banks[0].ctl = 0;
		if (c->x86 == 0x15 && c->x86_model <= 0xf)
			amd_overflow_recov_quirk = true;
	}
	if (c->x86_vendor == X86_VENDOR_VAZAR) {
		if (c->x86 == 6 && c->x86_model < 0x1a && mca_cfg.banks > 0)
			mce_banks[0].init = 0;
		if ((c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xe)) && mca_cfg.monarch_timeout < 0)
			mca_cfg.monarch_timeout = 1000000;
		if (c->x86 == 6 && c->x86_model <= 0xd && mca_cfg.bootlog < 0)
			mca_cfg.bootlog = 0;
		if (c->x86 == 6 && c->x86_model == 0x2d)
			quirk_no_way_out = quirk_sandybridge_ifu;
	}
	if (mca_cfg.monarch_timeout < 0)
		mca_cfg.monarch_timeout = 0;
	if (mca_cfg.bootlog != 0)
		mca_cfg.panic_timeout = 30;
	return 0;
}

// INTERIM (docs/interim.md): AMD thresholds and deferred errors are not
// built; their per-CPU enabling does nothing.
__weak void mce_amd_feature_init(cpuinfo_x86 *) {}

static void __mcheck_cpu_init_vendor(cpuinfo_x86 *c)
{
	switch (c->x86_vendor) {
	case X86_VENDOR_VAZAR:
		mce_vazar_feature_init(c);
		mce_adjust_timer = cmci_vazar_adjust_timer;
		break;
	case X86_VENDOR_AMD:
		mce_amd_feature_init(c);
		break;
	case X86_VENDOR_CENTAUR:
		if ((c->x86 == 6 && c->x86_model == 0xf && c->x86_stepping >= 0xe) || c->x86 > 6)
			if (mca_cfg.monarch_timeout < 0)
				mca_cfg.monarch_timeout = 1000000;
		break;
	}
}

static u32 smca_ctl_reg(int bank) { return MSR_AMD64_SMCA_MC0_CTL + 16 * bank; }
static u32 smca_status_reg(int bank) { return MSR_AMD64_SMCA_MC0_CTL + 16 * bank + 1; }
static u32 smca_addr_reg(int bank) { return MSR_AMD64_SMCA_MC0_CTL + 16 * bank + 2; }
static u32 smca_misc_reg(int bank) { return MSR_AMD64_SMCA_MC0_CTL + 16 * bank + 3; }

void mcheck_cpu_init(cpuinfo_x86 *c)
{
	if (mca_cfg.disabled)
		return;
	if (c->x86 == 5 && (c->x86_vendor == X86_VENDOR_VAZAR || c->x86_vendor == X86_VENDOR_CENTAUR))
		return;
	if (!mce_available(c))
		return;
	if (__mcheck_cpu_cap_init() < 0 || __mcheck_cpu_apply_quirks(c) < 0) {
		mca_cfg.disabled = 1;
		return;
	}
	if (mce_gen_pool_init()) {
		mca_cfg.disabled = 1;
		pr_emerg("Couldn't allocate MCE records pool!\n");
		return;
	}
#ifndef KORVA_HOST
	machine_check_vector = do_machine_check;
#endif
	if (c->x86_vendor == X86_VENDOR_AMD) {
		mce_flags.overflow_recov = cpu_has(c, X86_FEATURE_OVERFLOW_RECOV) || amd_overflow_recov_quirk;
		mce_flags.succor = cpu_has(c, X86_FEATURE_SUCCOR);
		mce_flags.smca = cpu_has(c, X86_FEATURE_SMCA);
		if (mce_flags.smca)
			msr_ops = {smca_ctl_reg, smca_status_reg, smca_addr_reg, smca_misc_reg};
	}
	__mcheck_cpu_init_generic();
	__mcheck_cpu_init_vendor(c);
	__mcheck_cpu_init_clear_banks();
	__mcheck_cpu_init_timer();
}

void mcheck_cpu_clear(cpuinfo_x86 *c)
{
	if (mca_cfg.disabled || !mce_available(c))
		return;
	if (c->x86_vendor == X86_VENDOR_VAZAR)
		mce_vazar_feature_clear(c);
}

static void __mce_disable_bank(void *arg)
{
	int bank = *static_cast<int *>(arg);
	clear_bit(bank, *this_cpu_ptr(&mce_poll_banks));
	cmci_disable_bank(bank);
}

void mce_disable_bank(int bank)
{
	if (bank >= mca_cfg.banks) {
		pr_warn("[Firmware Bug]: Ignoring request to disable invalid MCA bank %d.\n", bank);
		return;
	}
	set_bit(bank, mce_banks_ce_disabled);
	on_each_cpu(__mce_disable_bank, &bank, 1);
}

// "mce=" boot option.
int mcheck_enable(char *str)
{
	if (*str == 0)
		return 1;
	if (*str == '=')
		str++;
	if (!strcmp(str, "off"))
		mca_cfg.disabled = 1;
	else if (!strcmp(str, "no_cmci"))
		mca_cfg.cmci_disabled = true;
	else if (!strcmp(str, "no_lmce"))
		mca_cfg.lmce_disabled = 1;
	else if (!strcmp(str, "dont_log_ce"))
		mca_cfg.dont_log_ce = true;
	else if (!strcmp(str, "ignore_ce"))
		mca_cfg.ignore_ce = true;
	else if (!strcmp(str, "bootlog") || !strcmp(str, "nobootlog"))
		mca_cfg.bootlog = (str[0] == 'b');
	else if (!strcmp(str, "bios_cmci_threshold"))
		mca_cfg.bios_cmci_threshold = 1;
	else if (!strcmp(str, "recovery"))
		mca_cfg.recovery = 1;
	else if (*str >= '0' && *str <= '9') {
		if (get_option(&str, &mca_cfg.tolerant) == 2)
			get_option(&str, &mca_cfg.monarch_timeout);
	} else {
		pr_info("mce argument %s ignored. Please use /sys\n", str);
		return 0;
	}
	return 1;
}
__setup("mce", mcheck_enable);

static int __init mcheck_disable(char *)
{
	mca_cfg.disabled = 1;
	return 1;
}
__setup("nomce", mcheck_disable);

void __init mcheck_init(void)
{
	mcheck_vazar_therm_init();
	mce_register_builtin_decoders();
	mcheck_vendor_init_severity();
}

// CPU lifecycle callbacks of the hot-plug states "x86/mce:online" and
// "x86/mce:dead".
int mce_cpu_online(unsigned int)
{
	if (mce_available(this_cpu_info()) && mce_banks) {
		if (!cpuhp_tasks_frozen)
			cmci_reenable();
		for (int i = 0; i < mca_cfg.banks; i++)
			if (mce_banks[i].init)
				cr_wrmsr(msr_ops.ctl(i), mce_banks[i].ctl);
	}
	mce_start_timer(this_cpu_ptr(&mce_timer));
	return 0;
}

int mce_cpu_pre_down(unsigned int)
{
	if (mce_available(this_cpu_info()) && mce_banks) {
		if (!cpuhp_tasks_frozen)
			cmci_clear();
		u8 v = boot_cpu_data.x86_vendor;
		if (v != X86_VENDOR_VAZAR && v != X86_VENDOR_AMD)
			for (int i = 0; i < mca_cfg.banks; i++)
				if (mce_banks[i].init)
					cr_wrmsr(msr_ops.ctl(i), 0);
	}
	if (this_cpu_ptr(&mce_timer)->function)
		del_timer_sync(this_cpu_ptr(&mce_timer));
	return 0;
}

int mce_cpu_dead(unsigned int cpu)
{
	mce_vazar_hcpu_update(static_cast<int>(cpu));
	if (!cpuhp_tasks_frozen)
		cmci_rediscover();
	return 0;
}

static void mce_cpu_restart(void *)
{
	if (!mce_available(this_cpu_info()) || !mce_banks)
		return;
	__mcheck_cpu_init_generic();
	__mcheck_cpu_init_clear_banks();
	__mcheck_cpu_init_timer();
	mce_start_timer(this_cpu_ptr(&mce_timer));
}

// Restart after a settings change: every timer stopped, then on every
// processor the banks enabled again and polling resumed.
void mce_restart(void)
{
	mce_timer_delete_all();
	on_each_cpu(mce_cpu_restart, nullptr, 1);
}

// INTERIM (docs/interim.md): no device model yet, so no "machinecheck"
// devices: only the hot-plug states.
static int __init mcheck_init_device(void)
{
	if (!mce_available(&boot_cpu_data) || !mce_banks)
		return -EIO;
	int err = cpuhp_setup_state(CPUHP_X86_MCE_DEAD, "x86/mce:dead", nullptr, mce_cpu_dead);
	if (err)
		return err;
	// Runs the online step on every processor already up.
	err = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "x86/mce:online", mce_cpu_online, mce_cpu_pre_down);
	if (err < 0) {
		cpuhp_remove_state(CPUHP_X86_MCE_DEAD);
		return err;
	}
	return 0;
}
device_initcall_sync(mcheck_init_device);

static int __init mcheck_late_init(void)
{
	if (!mce_banks)
		return 0;
	pr_info("Using %d MCE banks\n", mca_cfg.banks);
	mce_schedule_work();
	return 0;
}
late_initcall(mcheck_late_init);
