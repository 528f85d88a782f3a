// The machine-check exception: scan the banks, grade, meet the other CPUs
// of a broadcast event and decide whether the machine can go on.
#include <asm/cpu_regs.h>
#include <asm/extable.h>
#include <asm/mce.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <korva/atomic.h>
#include <korva/bitops.h>
#include <korva/cpumask.h>
#include <korva/panic.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "mce: " fmt

DEFINE_PER_CPU(mce, mces_seen);

static atomic_t global_nwo;
static atomic_t mce_callin;
static atomic_t mce_executing;

// INTERIM (docs/interim.md): no crash kernel, so no CPU is ever dumping.
static int crashing_cpu = -1;

__weak void mce_delay_ns(unsigned int ns)
{
	for (unsigned int i = 0; i < ns / 10 + 1; i++)
		cpu_relax();
}

void mce_rendezvous_reset(void)
{
	atomic_set(&global_nwo, 0);
	atomic_set(&mce_callin, 0);
	atomic_set(&mce_executing, 0);
}

static int mce_timed_out(u64 *t, const char *msg)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (mce_panicked_count())
		wait_for_panic();
	if (!mca_cfg.monarch_timeout)
		return 0;
	if (*t < 100) {
		if (mca_cfg.tolerant <= 1)
			mce_panic(msg, nullptr, nullptr);
		cpu_missing = 1;
		return 1;
	}
	*t -= 100;
	return 0;
}

static void mce_reign(void)
{
	unsigned int cpu;
	mce *m = nullptr;
	int global_worst = 0;
	const char *msg = nullptr;
	for_each_possible_cpu(cpu) {
		mce *r = &per_cpu(mces_seen, cpu);
		const char *nmsg = nullptr;
		int sev = mce_severity(r, mca_cfg.tolerant, &nmsg, true);
		if (sev > global_worst) {
			msg = nmsg;
			global_worst = sev;
			m = r;
		}
	}
	if (m && global_worst >= MCE_PANIC_SEVERITY && mca_cfg.tolerant < 3)
		mce_panic("Fatal machine check", m, msg);
	if (global_worst <= MCE_KEEP_SEVERITY && mca_cfg.tolerant < 3)
		mce_panic("Fatal machine check from unknown source", nullptr, nullptr);
	for_each_possible_cpu(cpu)
		memset(&per_cpu(mces_seen, cpu), 0, sizeof(mce));
}

static int mce_start(int *no_way_out)
{
	int cpus = num_online_cpus();
	u64 timeout = static_cast<u64>(mca_cfg.monarch_timeout) * 1000;
	if (!timeout)
		return -1;
	atomic_add(*no_way_out, &global_nwo);
	int order = atomic_inc_return(&mce_callin);
	while (atomic_read(&mce_callin) != cpus) {
		if (mce_timed_out(&timeout, "Timeout: Not all CPUs entered broadcast exception handler")) {
			atomic_set(&global_nwo, 0);
			return -1;
		}
		mce_delay_ns(100);
	}
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (order == 1) {
		atomic_set(&mce_executing, 1);
	} else {
		while (atomic_read(&mce_executing) < order) {
			if (mce_timed_out(&timeout,
					  "Timeout: Subject CPUs unable to finish machine check processing")) {
				atomic_set(&global_nwo, 0);
				return -1;
			}
			mce_delay_ns(100);
		}
	}
	*no_way_out = atomic_read(&global_nwo);
	return order;
}

static int mce_end(int order)
{
	int ret = -1;
	u64 timeout = static_cast<u64>(mca_cfg.monarch_timeout) * 1000;
	if (!timeout || order < 0)
		goto reset;
	atomic_inc(&mce_executing);
	if (order == 1) {
		int cpus = num_online_cpus();
		while (atomic_read(&mce_executing) <= cpus) {
			if (mce_timed_out(&timeout, "Timeout: Monarch CPU unable to finish machine check processing"))
				goto reset;
			mce_delay_ns(100);
		}
		mce_reign();
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		ret = 0;
	} else {
		while (atomic_read(&mce_executing) != 0) {
			if (mce_timed_out(&timeout, "Timeout: Monarch CPU did not finish machine check processing"))
				goto reset;
			mce_delay_ns(100);
		}
		return 0;
	}
reset:
	atomic_set(&global_nwo, 0);
	atomic_set(&mce_callin, 0);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	atomic_set(&mce_executing, 0);
	return ret;
}

static int do_memory_failure(mce *m)
{
	int flags = 2; // action required
	if (!(m->mcgstatus & MCG_STATUS_RIPV))
		flags |= 4; // must kill
	pr_err("Uncorrected hardware memory error in user-access at %llx", static_cast<unsigned long long>(m->addr));
	int ret = memory_failure(m->addr >> 12, flags);
	if (ret)
		pr_err("Memory error not recovered");
	return ret;
}

void do_machine_check(pt_regs *regs, long error_code)
{
	(void)error_code;
	int cpu = smp_processor_id();
	mce m;
	int worst = 0, order = -1, no_way_out = 0, kill_it = 0, lmce = 1;
	const char *msg = "Unknown";
	unsigned long valid_banks = 0, toclear = 0;

	if (!cpu_online(cpu) || (crashing_cpu != -1 && crashing_cpu != cpu)) {
		u64 mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
		if (mcgstatus & MCG_STATUS_RIPV) {
			mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
			return;
		}
	}

	ist_enter(regs);
	this_cpu_inc(mce_exception_count);

	mce_setup(&m);
	m.mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	if (regs && (m.mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV))) {
		m.ip = regs->ip;
		m.cs = static_cast<u8>(regs->cs);
	}
	if (mca_cfg.rip_msr)
		m.ip = mce_rdmsrl(mca_cfg.rip_msr);
	m.tsc = rdtsc();
	mce *final = this_cpu_ptr(&mces_seen);
	*final = m;

	for (int i = 0; i < mca_cfg.banks; i++) {
		m.status = mce_rdmsrl(msr_ops.status(i));
		if (!(m.status & MCI_STATUS_VAL))
			continue;
		valid_banks |= 1ul << i;
		if (quirk_no_way_out)
			quirk_no_way_out(i, &m, regs);
		m.bank = static_cast<u8>(i);
		const char *text = nullptr;
		if (mce_severity(&m, mca_cfg.tolerant, &text, true) >= MCE_PANIC_SEVERITY) {
			mce_read_aux(&m, i);
			msg = text;
			no_way_out = 1;
			break;
		}
	}

	if (!(m.mcgstatus & MCG_STATUS_RIPV))
		kill_it = 1;
	if (m.cpuvendor == X86_VENDOR_VAZAR)
		lmce = (m.mcgstatus & MCG_STATUS_LMCES) ? 1 : 0;

	if (lmce) {
		if (no_way_out)
			mce_panic("Fatal local machine check", &m, msg);
	} else {
		order = mce_start(&no_way_out);
	}

	for (int i = 0; i < mca_cfg.banks; i++) {
		toclear &= ~(1ul << i);
		if (!(valid_banks & (1ul << i)) || !mce_banks[i].ctl)
			continue;
		m.misc = 0;
		m.addr = 0;
		m.bank = static_cast<u8>(i);
		m.status = mce_rdmsrl(msr_ops.status(i));
		if (!(m.status & MCI_STATUS_VAL))
			continue;
		if (!(m.status & (mca_cfg.ser ? MCI_STATUS_S : MCI_STATUS_UC)) && !no_way_out)
			continue;
		add_taint(TAINT_MACHINE_CHECK);
		int severity = mce_severity(&m, mca_cfg.tolerant, nullptr, true);
		if ((severity == MCE_KEEP_SEVERITY || severity == MCE_UCNA_SEVERITY) && !no_way_out)
			continue;
		toclear |= 1ul << i;
		if (severity == MCE_NO_SEVERITY)
			continue;
		mce_read_aux(&m, i);
		m.severity = static_cast<u8>(severity);
		mce_log(&m);
		if (severity > worst) {
			*final = m;
			worst = severity;
		}
	}

	m = *final;
	if (!no_way_out)
		for (int i = 0; i < mca_cfg.banks; i++)
			if (toclear & (1ul << i))
				mce_wrmsrl(msr_ops.status(i), 0);

	if (!lmce) {
		if (mce_end(order) < 0)
			no_way_out = worst >= MCE_PANIC_SEVERITY;
	} else if (worst >= MCE_PANIC_SEVERITY && mca_cfg.tolerant < 3) {
		mce_severity(&m, mca_cfg.tolerant, &msg, true);
		mce_panic("Local fatal machine check!", &m, msg);
	}

	if (mca_cfg.tolerant == 3)
		kill_it = 0;
	else if (no_way_out)
		mce_panic("Fatal machine check on current CPU", &m, msg);

	if (worst > 0) {
		if (regs && (regs->flags & 0x200)) {
			mce_notify_irq();
			mce_schedule_work();
		} else {
			mce_log_kick();
		}
	}

	mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	if (worst != MCE_AR_SEVERITY && !kill_it)
		goto out;

	if (regs && (m.cs & 3) == 3) {
		local_irq_enable();
		if (kill_it || do_memory_failure(&m))
			force_sig_interim(7 /* SIGBUS */, 0, 0, regs);
		local_irq_disable();
	} else if (!regs || !fixup_exception(regs, 18)) {
		mce_panic("Failed kernel mode recovery", &m, nullptr);
	}
out:
	ist_exit(regs);
}

extern "C" void do_mce(pt_regs *regs, long error_code) { machine_check_vector(regs, error_code); }

