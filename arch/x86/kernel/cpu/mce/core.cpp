// Machine-check records: the shared configuration, bank register access,
// the lock-less record queue, the decoder chain and the console report.
#include <asm/cpu_regs.h>
#include <asm/mce.h>
#include <korva/atomic.h>
#include <korva/bug.h>
#include <korva/genalloc.h>
#include <korva/irq_work.h>
#include <korva/workqueue.h>
#include <korva/jiffies.h>
#include <korva/kernel.h>
#include <korva/sched.h>
#include <korva/panic.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/ratelimit.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "mce: " fmt
#define HW_ERR "mce: [Hardware Error]: "

mca_config mca_cfg = {false, false, false, 0, 0, 0, 0, 0, 0, 0, -1, 1, -1, 0, 0};
mce_vendor_flags mce_flags;
mce_bank *mce_banks;

static u32 ctl_reg(int bank) { return MSR_IA32_MC0_CTL + 4 * bank; }
static u32 status_reg(int bank) { return MSR_IA32_MC0_CTL + 4 * bank + 1; }
static u32 addr_reg(int bank) { return MSR_IA32_MC0_CTL + 4 * bank + 2; }
static u32 misc_reg(int bank) { return MSR_IA32_MC0_CTL + 4 * bank + 3; }
mca_msr_regs msr_ops = {ctl_reg, status_reg, addr_reg, misc_reg};

DEFINE_PER_CPU(u32, mce_exception_count);
DEFINE_PER_CPU(u32, mce_poll_count);
DEFINE_PER_CPU(mce, injectm);

atomic_t mce_panicked;
atomic_t mce_fake_panicked;
u64 fake_panic;
int cpu_missing;
atomic_t num_notifiers;
static unsigned long mce_need_notify;

static void unexpected_machine_check(pt_regs *, long)
{
	pr_err("CPU#%d: Unexpected int18 (Machine Check)\n", smp_processor_id());
}
void (*machine_check_vector)(pt_regs *, long) = unexpected_machine_check;

// The boot CPU's identity, which every record carries.
void mce_setup(mce *m)
{
	memset(m, 0, sizeof(*m));
	int cpu = smp_processor_id();
	m->cpu = static_cast<u8>(cpu);
	m->extcpu = static_cast<u32>(cpu);
	m->time = 0; // INTERIM (docs/interim.md): no wall clock yet
	m->cpuvendor = boot_cpu_data.x86_vendor;
	m->cpuid = x86_cpuid_hook(1, 0).eax;
	const cpuinfo_x86 *c = cpu == 0 ? &boot_cpu_data : &per_cpu(cpu_info, cpu);
	m->socketid = c->phys_proc_id;
	m->apicid = c->initial_apicid;
	m->mcgcap = cr_rdmsr(MSR_IA32_MCG_CAP);
	if (cpu_has(c, X86_FEATURE_VAZAR_PPIN))
		m->ppin = cr_rdmsr(MSR_PPIN);
	m->microcode = boot_cpu_data.microcode;
}

// Where an injected record stands in for a register; nullptr when the
// register is not one the injector models.
static u64 *msr_to_offset(mce *inj, u32 msr)
{
	unsigned int bank = inj->bank;
	if (msr == mca_cfg.rip_msr && msr)
		return &inj->ip;
	if (msr == msr_ops.status(bank))
		return &inj->status;
	if (msr == msr_ops.addr(bank))
		return &inj->addr;
	if (msr == msr_ops.misc(bank))
		return &inj->misc;
	if (msr == MSR_IA32_MCG_STATUS)
		return &inj->mcgstatus;
	return nullptr;
}

u64 mce_rdmsrl(u32 msr)
{
	mce *inj = this_cpu_ptr(&injectm);
	if (inj->finished) {
		u64 *p = msr_to_offset(inj, msr);
		return p ? *p : 0;
	}
	u64 v;
	if (cr_rdmsr_safe(msr, &v)) {
		WARN_ONCE(1, "mce: Unable to read MSR 0x%x!\n", msr);
		return 0;
	}
	return v;
}

void mce_wrmsrl(u32 msr, u64 v)
{
	mce *inj = this_cpu_ptr(&injectm);
	if (inj->finished) {
		if (u64 *p = msr_to_offset(inj, msr))
			*p = v;
		return;
	}
	cr_wrmsr(msr, v);
}

void mce_read_aux(mce *m, int i)
{
	if (m->status & MCI_STATUS_MISCV)
		m->misc = mce_rdmsrl(msr_ops.misc(i));
	if (m->status & MCI_STATUS_ADDRV) {
		m->addr = mce_rdmsrl(msr_ops.addr(i));
		if (mca_cfg.ser && (m->status & MCI_STATUS_MISCV)) {
			unsigned int shift = MCI_MISC_ADDR_LSB(m->misc);
			m->addr = shift >= 64 ? 0 : (m->addr >> shift) << shift;
		}
		if (mce_flags.smca) {
			unsigned int lsb = (m->addr >> 56) & 0x3f;
			u64 mask = (1ull << 56) - 1;
			m->addr &= mask;
			m->addr = lsb >= 56 ? 0 : (m->addr >> lsb) << lsb;
		}
	}
	if (mce_flags.smca) {
		m->ipid = mce_rdmsrl(MSR_AMD64_SMCA_MC0_IPID + 16 * i);
		if (m->status & MCI_STATUS_SYNDV)
			m->synd = mce_rdmsrl(MSR_AMD64_SMCA_MC0_SYND + 16 * i);
	}
}

// The record pool: 64 entries of 128 bytes, usable from exception context.
static char gen_pool_buf[8192] __aligned(128);
static gen_pool *mce_evt_pool;
static llist_head mce_event_llist;
static ratelimit_state pool_full_rs = RATELIMIT_STATE_INIT(5 * HZ, 10);

int mce_gen_pool_add(mce *m)
{
	if (!mce_evt_pool)
		return -EINVAL;
	auto *node = reinterpret_cast<mce_evt_llist *>(gen_pool_alloc(mce_evt_pool, sizeof(mce_evt_llist)));
	if (!node) {
		if (__ratelimit(&pool_full_rs))
			pr_warn("MCE records pool full!\n");
		return -ENOMEM;
	}
	memcpy(&node->m, m, sizeof(*m));
	llist_add(&node->llnode, &mce_event_llist);
	return 0;
}

bool mce_gen_pool_empty(void) { return llist_empty(&mce_event_llist); }

int mce_gen_pool_init(void)
{
	if (mce_evt_pool)
		return 0;
	gen_pool *p = gen_pool_create(7, -1);
	if (!p)
		return -ENOMEM;
	int ret = gen_pool_add(p, reinterpret_cast<unsigned long>(gen_pool_buf), sizeof(gen_pool_buf), -1);
	if (ret) {
		gen_pool_destroy(p);
		return ret;
	}
	mce_evt_pool = p;
	return 0;
}

static BLOCKING_NOTIFIER_HEAD(x86_mce_decoder_chain);

void mce_gen_pool_process(void)
{
	llist_node *head = llist_del_all(&mce_event_llist);
	if (!head)
		return;
	head = llist_reverse_order(head);
	while (head) {
		llist_node *next = head->next;
		auto *node = container_of(head, mce_evt_llist, llnode);
		blocking_notifier_call_chain(&x86_mce_decoder_chain, 0, &node->m);
		gen_pool_free(mce_evt_pool, reinterpret_cast<unsigned long>(node), sizeof(*node));
		head = next;
	}
}

bool mce_same_error(const mce *a, const mce *b)
{
	return a->bank == b->bank && a->status == b->status && a->addr == b->addr && a->misc == b->misc;
}

// Pending records for the panic report: oldest first, each distinct error
// once (banks shared by several CPUs show the same error to each).
llist_node *mce_gen_pool_prepare_records(void)
{
	llist_node *head = llist_del_all(&mce_event_llist);
	llist_node *out = nullptr;
	for (llist_node *n = head; n; ) {
		llist_node *next = n->next;
		auto *e = container_of(n, mce_evt_llist, llnode);
		bool dup = false;
		for (llist_node *o = next; o && !dup; o = o->next)
			dup = mce_same_error(&e->m, &container_of(o, mce_evt_llist, llnode)->m);
		if (!dup) {
			n->next = out;
			out = n;
		}
		n = next;
	}
	return out;
}

static void mce_gen_pool_process_work(work_struct *) { mce_gen_pool_process(); }
static DECLARE_WORK(mce_work, mce_gen_pool_process_work);

// Records logged before the workqueues exist stay queued until the late
// start-up step schedules the work again.
void mce_schedule_work(void)
{
#ifndef KORVA_HOST
	if (!mce_gen_pool_empty() && system_wq)
		schedule_work(&mce_work);
#else
	(void)mce_work;
#endif
}

static irq_work mce_irq_work;
static void mce_irq_work_cb(irq_work *) { mce_schedule_work(); }

void mce_log_kick(void) { irq_work_queue(&mce_irq_work); }

void mce_log(mce *m)
{
	if (!mce_gen_pool_add(m))
		irq_work_queue(&mce_irq_work);
}

static mutex mce_log_mutex = __MUTEX_INITIALIZER(mce_log_mutex);
void mce_inject_log(mce *m)
{
	mutex_lock(&mce_log_mutex);
	mce_log(m);
	mutex_unlock(&mce_log_mutex);
}

void mce_register_decode_chain(notifier_block *nb)
{
	if (WARN_ON(nb->priority > MCE_PRIO_MCELOG && nb->priority < MCE_PRIO_EDAC))
		return;
	atomic_inc(&num_notifiers);
	blocking_notifier_chain_register(&x86_mce_decoder_chain, nb);
}

void mce_unregister_decode_chain(notifier_block *nb)
{
	atomic_dec(&num_notifiers);
	blocking_notifier_chain_unregister(&x86_mce_decoder_chain, nb);
}

static ratelimit_state notify_rs = RATELIMIT_STATE_INIT(60 * HZ, 2);
int mce_notify_irq(void)
{
	if (__atomic_fetch_and(&mce_need_notify, ~1ul, __ATOMIC_SEQ_CST) & 1) {
		if (__ratelimit(&notify_rs))
			printk(KERN_INFO HW_ERR "Machine check events logged\n");
		return 1;
	}
	return 0;
}

// INTERIM (docs/interim.md): AMD memory-error decoding belongs to the
// threshold code; until it exists no AMD record counts as a memory error.
__weak bool amd_mce_is_memory_error(const mce *) { return false; }

bool mce_is_memory_error(const mce *m)
{
	if (m->cpuvendor == X86_VENDOR_AMD)
		return amd_mce_is_memory_error(m);
	if (m->cpuvendor == X86_VENDOR_VAZAR)
		return (m->status & 0xef80) == 0x0080 || (m->status & 0xef00) == 0x0100 ||
		       (m->status & 0xeffc) == 0x000c;
	return false;
}

bool mce_is_correctable(const mce *m)
{
	if (m->cpuvendor == X86_VENDOR_AMD && (m->status & MCI_STATUS_DEFERRED))
		return false;
	return !(m->status & MCI_STATUS_UC);
}

int mce_usable_address(const mce *m)
{
	if (!(m->status & MCI_STATUS_ADDRV))
		return 0;
	if (boot_cpu_data.x86_vendor != X86_VENDOR_VAZAR)
		return 1;
	if (!(m->status & MCI_STATUS_MISCV))
		return 0;
	if (MCI_MISC_ADDR_LSB(m->misc) > 12)
		return 0;
	return MCI_MISC_ADDR_MODE(m->misc) == MCI_MISC_ADDR_PHYS;
}

// The four lines an external decoder reads; their words and order are an
// interface.
int mce_format_line(const mce *m, int n, char *buf, size_t size)
{
	size_t len = 0;
	auto put = [&](const char *fmt, auto... args) { len += scnprintf(buf + len, size - len, fmt, args...); };
	switch (n) {
	case 0:
		put(HW_ERR "CPU %d: Machine Check%s: %Lx Bank %d: %016Lx\n", m->extcpu,
		    (m->mcgstatus & MCG_STATUS_MCIP) ? " Exception" : "", m->mcgstatus, m->bank, m->status);
		break;
	case 1:
		if (!m->ip)
			return -1;
		put(HW_ERR "RIP%s %02x:<%016Lx> ", !(m->mcgstatus & MCG_STATUS_EIPV) ? " !INEXACT!" : "", m->cs,
		    m->ip);
		if (m->cs == 0x10)
			put("{%pS}", reinterpret_cast<void *>(m->ip));
		put("\n");
		break;
	case 2:
		put(HW_ERR "TSC %llx ", m->tsc);
		if (m->addr)
			put("ADDR %llx ", m->addr);
		if (m->misc)
			put("MISC %llx ", m->misc);
		if (mce_flags.smca) {
			if (m->synd)
				put("SYND %llx ", m->synd);
			if (m->ipid)
				put("IPID %llx ", m->ipid);
		}
		put("\n");
		break;
	case 3:
		put(HW_ERR "PROCESSOR %u:%x TIME %llu SOCKET %u APIC %x microcode %x\n", m->cpuvendor, m->cpuid,
		    m->time, m->socketid, m->apicid, m->microcode);
		break;
	default:
		return -1;
	}
	return static_cast<int>(len);
}

void __print_mce(const mce *m)
{
	char line[192];
	for (int n = 0; n < 4; n++)
		if (mce_format_line(m, n, line, sizeof(line)) >= 0)
			printk(KERN_EMERG "%s", line);
}

static ratelimit_state mcelog_rs = RATELIMIT_STATE_INIT(5 * HZ, 10);
void print_mce(const mce *m)
{
	__print_mce(m);
	if (m->cpuvendor != X86_VENDOR_AMD && __ratelimit(&mcelog_rs))
		printk(KERN_EMERG HW_ERR "Run the above through 'mcelog --ascii'\n");
}

static int mce_first_notifier(notifier_block *, unsigned long, void *data)
{
	if (!data)
		return NOTIFY_DONE;
	// INTERIM (docs/interim.md): no mce_record trace event until tracing exists.
	__atomic_fetch_or(&mce_need_notify, 1ul, __ATOMIC_SEQ_CST);
	mce_notify_irq();
	return NOTIFY_DONE;
}

// INTERIM (docs/interim.md): page poisoning belongs to the memory-failure
// code; until it exists an action-optional memory error is only reported.
__weak int memory_failure(unsigned long, int) { return -ENXIO; }

static int srao_decode_notifier(notifier_block *, unsigned long, void *data)
{
	auto *m = static_cast<mce *>(data);
	if (!m)
		return NOTIFY_DONE;
	if (mce_usable_address(m) && m->severity == MCE_AO_SEVERITY) {
		unsigned long pfn = m->addr >> 12;
		if (!memory_failure(pfn, 0))
			pr_warn("Could not invalidate pfn=0x%lx from 1:1 map\n", pfn);
	}
	return NOTIFY_OK;
}

static int mce_default_notifier(notifier_block *, unsigned long, void *data)
{
	auto *m = static_cast<mce *>(data);
	if (!m)
		return NOTIFY_DONE;
	if (atomic_read(&num_notifiers) > 3)
		return NOTIFY_DONE;
	__print_mce(m);
	return NOTIFY_DONE;
}

static notifier_block first_nb = {mce_first_notifier, nullptr, MCE_PRIO_FIRST};
static notifier_block mce_srao_nb = {srao_decode_notifier, nullptr, MCE_PRIO_SRAO};
static notifier_block mce_default_nb = {mce_default_notifier, nullptr, MCE_PRIO_LOWEST};

void mce_register_builtin_decoders(void)
{
	if (first_nb.next || mce_srao_nb.next || atomic_read(&num_notifiers))
		return;
	mce_register_decode_chain(&first_nb);
	mce_register_decode_chain(&mce_srao_nb);
	mce_register_decode_chain(&mce_default_nb);
	init_irq_work(&mce_irq_work, mce_irq_work_cb);
}

void apei_mce_report_mem_error(int severity, u64 phys_addr, bool phys_valid)
{
	if (!phys_valid)
		return;
	mce m;
	mce_setup(&m);
	m.bank = 0xff;
	m.status = MCI_STATUS_VAL | MCI_STATUS_EN | MCI_STATUS_ADDRV | 0x9f;
	if (severity >= 2)
		m.status |= MCI_STATUS_UC;
	if (severity >= 3) {
		m.status |= MCI_STATUS_PCC;
		m.tsc = rdtsc();
	}
	m.addr = phys_addr;
	mce_log(&m);
}
