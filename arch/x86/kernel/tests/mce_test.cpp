// Machine checks against a model processor: grading of status words, the
// record queue and decoder chain, the console report, per-CPU enabling and
// its vendor rules, polling, CMCI ownership and storms, and the options.
#include "cpu_model.h"
#include "fake_lapic.h"
#include <asm/mce.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/percpu.h>
#include <korva/string.h>

namespace {

constexpr u64 VAL = MCI_STATUS_VAL, OVER = MCI_STATUS_OVER, UC = MCI_STATUS_UC, EN = MCI_STATUS_EN,
	      MISCV = MCI_STATUS_MISCV, ADDRV = MCI_STATUS_ADDRV, PCC = MCI_STATUS_PCC, S = MCI_STATUS_S,
	      AR = MCI_STATUS_AR, DEF = MCI_STATUS_DEFERRED;
constexpr u64 RIPV = MCG_STATUS_RIPV, EIPV = MCG_STATUS_EIPV, MCIP = MCG_STATUS_MCIP;

// Saves and restores the machine-check configuration a case changes.
struct mce_guard {
	mca_config cfg = mca_cfg;
	mce_vendor_flags flags = mce_flags;
	mce_bank *banks = mce_banks;
	mca_msr_regs ops = msr_ops;
	bool (*fixup)(u64) = mce_ip_has_fixup;
	int (*sev)(mce *, int, const char **, bool) = mce_severity;
	void (*quirk)(int, mce *, pt_regs *) = quirk_no_way_out;
	unsigned long (*adjust)(unsigned long) = mce_adjust_timer;
	void (*thresh)(void) = mce_threshold_vector;
	mce_bank own[MAX_NR_BANKS];
	boot_cpu_guard boot;
	mce_guard()
	{
		for (auto &b : own) {
			b.ctl = ~0ull;
			b.init = 1;
		}
		mce_banks = own;
		mce_flags = {};
	}
	~mce_guard()
	{
		mca_cfg = cfg;
		mce_flags = flags;
		mce_banks = banks;
		msr_ops = ops;
		mce_ip_has_fixup = fixup;
		mce_severity = sev;
		quirk_no_way_out = quirk;
		mce_adjust_timer = adjust;
		mce_threshold_vector = thresh;
		mce_severity_reset_coverage();
	}
};

bool recoverable_ip(u64 ip) { return ip == 0x1234; }

} // namespace

KTEST(mce, vazar_grading_table)
{
	struct {
		u64 status, mcg;
		u8 cs;
		bool ser, excp, fixup;
		int tolerant;
		int sev;
		const char *msg;
	} cases[] = {
		{EN | UC, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_NO_SEVERITY, "Invalid"},
		{VAL | UC, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_NO_SEVERITY, "Not enabled"},
		// Outside the exception the "Not enabled" row does not apply.
		{VAL, 0, 0, false, false, false, 1, MCE_KEEP_SEVERITY, "Corrected error"},
		{VAL | EN | PCC | UC, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_PANIC_SEVERITY,
		 "Processor context corrupt"},
		{VAL | EN | UC, RIPV | EIPV, 3, true, true, false, 1, MCE_PANIC_SEVERITY, "MCIP not set in MCA handler"},
		{VAL | EN | UC, MCIP, 3, true, true, false, 1, MCE_PANIC_SEVERITY, "Neither restart nor error IP"},
		{VAL | EN | UC, MCIP | EIPV, 0x10, true, true, false, 1, MCE_PANIC_SEVERITY, "In kernel and no restart IP"},
		{VAL | EN | DEF, MCIP | RIPV | EIPV, 3, false, false, false, 1, MCE_DEFERRED_SEVERITY, "Deferred error"},
		{VAL | EN | UC | S | MISCV | ADDRV | 0xc5, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_AO_SEVERITY,
		 "Action optional: memory scrubbing error"},
		{VAL | EN | UC | S | 0x17a, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_AO_SEVERITY,
		 "Action optional: last level cache writeback error"},
		{VAL | EN | UC, MCIP | RIPV | EIPV, 3, true, false, false, 1, MCE_UCNA_SEVERITY,
		 "Uncorrected no action required"},
		{VAL | EN | UC | AR, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_PANIC_SEVERITY,
		 "Illegal combination (UCNA with AR=1)"},
		{VAL | EN, MCIP | RIPV | EIPV, 3, true, false, false, 1, MCE_KEEP_SEVERITY, "Non signalled machine check"},
		{VAL | EN | OVER | UC | S | AR, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_PANIC_SEVERITY,
		 "Action required with lost events"},
		{VAL | EN | UC | S | AR | MISCV | ADDRV | 0x134, MCIP | RIPV, 3, true, true, false, 1, MCE_KEEP_SEVERITY,
		 "Action required but unaffected thread is continuable"},
		{VAL | EN | UC | S | AR | MISCV | ADDRV | 0x134, MCIP | RIPV | EIPV, 0x10, true, true, true, 1,
		 MCE_AR_SEVERITY, "Action required: data load in error recoverable area of kernel"},
		{VAL | EN | UC | S | AR | MISCV | ADDRV | 0x134, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_AR_SEVERITY,
		 "Action required: data load error in a user process"},
		{VAL | EN | UC | S | AR | MISCV | ADDRV | 0x150, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_AR_SEVERITY,
		 "Action required: instruction fetch error in a user process"},
		{VAL | EN | UC | S | AR | MISCV | ADDRV | 0x134, MCIP | RIPV | EIPV, 0x10, true, true, false, 1,
		 MCE_PANIC_SEVERITY, "Data load in unrecoverable area of kernel"},
		{VAL | EN | UC | S | AR | MISCV | ADDRV | 0x150, MCIP | RIPV | EIPV, 0x10, true, true, false, 1,
		 MCE_PANIC_SEVERITY, "Instruction fetch error in kernel"},
		{VAL | EN | UC | S | AR | 0x999, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_PANIC_SEVERITY,
		 "Action required: unknown MCACOD"},
		{VAL | EN | UC | S | 0x999, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_SOME_SEVERITY,
		 "Action optional: unknown MCACOD"},
		{VAL | EN | OVER | UC | S | 0x999, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_SOME_SEVERITY,
		 "Action optional with lost events"},
		{VAL | EN | OVER | UC, MCIP | RIPV | EIPV, 3, false, true, false, 1, MCE_PANIC_SEVERITY,
		 "Overflowed uncorrected"},
		{VAL | EN | UC, MCIP | RIPV | EIPV, 3, false, true, false, 1, MCE_UC_SEVERITY, "Uncorrected"},
		// tolerant 0 turns an uncorrected kernel error into a panic.
		{VAL | EN | UC, MCIP | RIPV | EIPV, 0x10, false, true, false, 0, MCE_PANIC_SEVERITY, "Uncorrected"},
		{VAL | EN | UC, MCIP | RIPV | EIPV, 0x10, false, true, false, 1, MCE_UC_SEVERITY, "Uncorrected"},
		{VAL | EN | S, MCIP | RIPV | EIPV, 3, true, true, false, 1, MCE_SOME_SEVERITY, "No match"},
	};
	mce_guard g;
	mce_ip_has_fixup = recoverable_ip;
	for (const auto &c : cases) {
		mca_cfg.ser = c.ser;
		mce m = {};
		m.status = c.status;
		m.mcgstatus = c.mcg;
		m.cs = c.cs;
		m.ip = c.fixup ? 0x1234 : 0x5678;
		const char *msg = nullptr;
		int sev = mce_severity_vazar(&m, c.tolerant, &msg, c.excp);
		KEXPECT_EQ(sev, c.sev);
		KEXPECT_STREQ(msg ? msg : "(none)", c.msg);
	}
	// Every row the table reached is marked; a reset clears them.
	int covered, hits = 0;
	for (int i = 0; i < mce_severity_rows(); i++) {
		mce_severity_row(i, &covered);
		hits += covered;
	}
	KEXPECT_EQ(hits, 26); // all rows but the kernel-recoverable "no restart IP" one
	mce_severity_reset_coverage();
	mce_severity_row(0, &covered);
	KEXPECT_EQ(covered, 0);
	KEXPECT_EQ(mce_severity_row(27, &covered), nullptr);
}

KTEST(mce, amd_grading)
{
	struct {
		u64 status;
		u8 cs;
		bool overflow_recov, smca, succor, config_faults;
		int sev;
	} cases[] = {
		{VAL | PCC, 3, false, false, false, false, MCE_PANIC_SEVERITY},
		{VAL | UC, 0x10, true, false, false, false, MCE_PANIC_SEVERITY},
		{VAL | UC, 3, true, true, false, false, MCE_PANIC_SEVERITY},
		{VAL | UC, 3, true, true, true, false, MCE_AR_SEVERITY},
		{VAL | UC, 3, true, true, true, true, MCE_PANIC_SEVERITY},
		{VAL | UC, 3, true, false, false, false, MCE_AR_SEVERITY},
		{VAL | UC | OVER, 3, false, false, false, false, MCE_PANIC_SEVERITY},
		{VAL | UC, 3, false, false, false, false, MCE_UC_SEVERITY},
		{VAL | DEF, 0x10, false, false, false, false, MCE_DEFERRED_SEVERITY},
		{VAL, 0x10, false, false, false, false, MCE_KEEP_SEVERITY},
	};
	mce_guard g;
	for (const auto &c : cases) {
		cpu_model cpu;
		if (c.config_faults)
			cpu.fault(MSR_AMD64_SMCA_MC0_CONFIG + 16 * 2);
		mce_flags.overflow_recov = c.overflow_recov;
		mce_flags.smca = c.smca;
		mce_flags.succor = c.succor;
		mce m = {};
		m.status = c.status;
		m.cs = c.cs;
		m.bank = 2;
		m.mcgstatus = RIPV | EIPV;
		KEXPECT_EQ(mce_severity_amd(&m, 1, nullptr, true), c.sev);
	}
}

KTEST(mce, record_helpers)
{
	mce_guard g;
	boot_cpu_data.x86_vendor = X86_VENDOR_VAZAR;
	mce m = {};
	m.cpuvendor = X86_VENDOR_VAZAR;
	// Usable address on Vazar needs MISC with a physical address mode and an
	// address granule of at most a page.
	m.status = VAL | ADDRV | MISCV;
	m.misc = (2 << 6) | 12;
	KEXPECT_EQ(mce_usable_address(&m), 1);
	m.misc = (2 << 6) | 13;
	KEXPECT_EQ(mce_usable_address(&m), 0);
	m.misc = (1 << 6) | 12;
	KEXPECT_EQ(mce_usable_address(&m), 0);
	m.status = VAL | ADDRV;
	KEXPECT_EQ(mce_usable_address(&m), 0);
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	KEXPECT_EQ(mce_usable_address(&m), 1);
	m.status = VAL;
	KEXPECT_EQ(mce_usable_address(&m), 0);

	m.status = VAL | 0x009f;
	KEXPECT_TRUE(mce_is_memory_error(&m));
	m.status = VAL | 0x0134;
	KEXPECT_TRUE(mce_is_memory_error(&m));
	m.status = VAL | 0x000e;
	KEXPECT_TRUE(mce_is_memory_error(&m));
	m.status = VAL | 0x0400;
	KEXPECT_FALSE(mce_is_memory_error(&m));
	m.cpuvendor = X86_VENDOR_CENTAUR;
	m.status = VAL | 0x009f;
	KEXPECT_FALSE(mce_is_memory_error(&m));

	m.cpuvendor = X86_VENDOR_AMD;
	m.status = VAL | DEF;
	KEXPECT_FALSE(mce_is_correctable(&m));
	m.status = VAL | UC;
	KEXPECT_FALSE(mce_is_correctable(&m));
	m.status = VAL;
	KEXPECT_TRUE(mce_is_correctable(&m));
}

KTEST(mce, console_report_lines)
{
	mce_guard g;
	mce m = {};
	m.extcpu = 3;
	m.mcgstatus = MCIP | RIPV;
	m.bank = 5;
	m.status = 0xbe00000000800400ull;
	m.ip = 0x401000;
	m.cs = 0x33;
	m.tsc = 0xabc;
	m.addr = 0x1000;
	m.cpuvendor = 0;
	m.cpuid = 0x506e3;
	m.time = 1700000000;
	m.socketid = 1;
	m.apicid = 6;
	m.microcode = 0xc6;
	char buf[192];
	const char *want[] = {
		"mce: [Hardware Error]: CPU 3: Machine Check Exception: 5 Bank 5: be00000000800400\n",
		"mce: [Hardware Error]: RIP !INEXACT! 33:<0000000000401000> \n",
		"mce: [Hardware Error]: TSC abc ADDR 1000 \n",
		"mce: [Hardware Error]: PROCESSOR 0:506e3 TIME 1700000000 SOCKET 1 APIC 6 microcode c6\n",
	};
	for (int n = 0; n < 4; n++) {
		KEXPECT_GE(mce_format_line(&m, n, buf, sizeof(buf)), 0);
		KEXPECT_STREQ(buf, want[n]);
	}
	// No instruction pointer: no RIP line; without MCIP no " Exception".
	m.ip = 0;
	m.mcgstatus = 0;
	KEXPECT_EQ(mce_format_line(&m, 1, buf, sizeof(buf)), -1);
	mce_format_line(&m, 0, buf, sizeof(buf));
	KEXPECT_STREQ(buf, "mce: [Hardware Error]: CPU 3: Machine Check: 0 Bank 5: be00000000800400\n");
	// Scalable MCA adds the syndrome and IPID when present.
	mce_flags.smca = 1;
	m.synd = 0x5;
	m.ipid = 0x7;
	m.misc = 0x9;
	mce_format_line(&m, 2, buf, sizeof(buf));
	KEXPECT_STREQ(buf, "mce: [Hardware Error]: TSC abc ADDR 1000 MISC 9 SYND 5 IPID 7 \n");
}

namespace {
u64 decoded[80];
int ndecoded;
int record_decoder(notifier_block *, unsigned long, void *data)
{
	if (ndecoded < 80)
		decoded[ndecoded++] = static_cast<mce *>(data)->addr;
	return NOTIFY_DONE;
}
} // namespace

KTEST(mce, queue_order_pool_limit_and_decoders)
{
	mce_guard g;
	KASSERT_EQ(mce_gen_pool_init(), 0);
	mce_gen_pool_process(); // whatever was queued before belongs to others
	mce_register_builtin_decoders();
	notifier_block nb = {record_decoder, nullptr, MCE_PRIO_EDAC};
	int before = atomic_read(&num_notifiers);
	mce_register_decode_chain(&nb);
	KEXPECT_EQ(atomic_read(&num_notifiers), before + 1);
	ndecoded = 0;
	mce m = {};
	// 64 records fit an empty pool; the panic path may have kept a few
	// entries (duplicates are dropped, not returned), so count the room.
	int added = 0, full = 0;
	for (int i = 0; i < 65; i++) {
		m.addr = static_cast<u64>(i);
		int r = mce_gen_pool_add(&m);
		if (r == 0 && !full)
			added++;
		full += r == -ENOMEM;
	}
	KEXPECT_GE(added, 60);
	KEXPECT_LE(added, 64);
	KEXPECT_EQ(full, 65 - added);
	mce_gen_pool_process();
	KASSERT_EQ(ndecoded, added);
	for (int i = 0; i < added; i++)
		KEXPECT_EQ(decoded[i], static_cast<u64>(i));
	KEXPECT_TRUE(mce_gen_pool_empty());
	mce_unregister_decode_chain(&nb);
	KEXPECT_EQ(atomic_read(&num_notifiers), before);

	// The middle of the priority range is refused; its edges are accepted.
	notifier_block refused[] = {{record_decoder, nullptr, 2}, {record_decoder, nullptr, 2147483642}};
	for (auto &r : refused) {
		mce_register_decode_chain(&r);
		KEXPECT_EQ(atomic_read(&num_notifiers), before);
	}
	notifier_block edges[] = {{record_decoder, nullptr, 1}, {record_decoder, nullptr, 2147483643}};
	for (auto &e : edges) {
		mce_register_decode_chain(&e);
		mce_unregister_decode_chain(&e);
	}
	KEXPECT_EQ(atomic_read(&num_notifiers), before);
}

KTEST(mce, panic_records_deduplicated_oldest_first)
{
	mce_guard g;
	KASSERT_EQ(mce_gen_pool_init(), 0);
	mce_gen_pool_process();
	mce a = {}, b = {}, c = {};
	a.bank = 1;
	a.status = VAL;
	a.addr = 0x10;
	b.bank = 2;
	b.status = VAL | UC;
	c = a; // the same shared-bank error seen by a second CPU
	c.extcpu = 1;
	mce_gen_pool_add(&a);
	mce_gen_pool_add(&b);
	mce_gen_pool_add(&c);
	llist_node *n = mce_gen_pool_prepare_records();
	KASSERT_TRUE(n != nullptr);
	KEXPECT_EQ(mce_of(n)->bank, 1);
	KEXPECT_EQ(mce_of(n)->extcpu, 0u); // the oldest of the two copies stays
	KASSERT_TRUE(n->next != nullptr);
	KEXPECT_EQ(mce_of(n->next)->bank, 2);
	KEXPECT_TRUE(n->next->next == nullptr);
}

KTEST(mce, boot_option)
{
	struct {
		const char *text;
		int handled;
		int tolerant, monarch;
	} cases[] = {
		{"=2,500000", 1, 2, 500000},
		{"=3", 1, 3, -7},
		{"=bogus", 0, 1, -7},
		{"", 1, 1, -7},
	};
	for (const auto &c : cases) {
		mce_guard g;
		mca_cfg.tolerant = 1;
		mca_cfg.monarch_timeout = -7;
		char buf[32];
		strcpy(buf, c.text);
		KEXPECT_EQ(mcheck_enable(buf), c.handled);
		KEXPECT_EQ(mca_cfg.tolerant, c.tolerant);
		KEXPECT_EQ(mca_cfg.monarch_timeout, c.monarch);
	}
	struct {
		const char *word;
		bool (*check)(void);
	} flags[] = {
		{"=off", [] { return mca_cfg.disabled == 1; }},
		{"=no_cmci", [] { return mca_cfg.cmci_disabled; }},
		{"=no_lmce", [] { return mca_cfg.lmce_disabled == 1; }},
		{"=dont_log_ce", [] { return mca_cfg.dont_log_ce; }},
		{"=ignore_ce", [] { return mca_cfg.ignore_ce; }},
		{"=bootlog", [] { return mca_cfg.bootlog == 1; }},
		{"=nobootlog", [] { return mca_cfg.bootlog == 0; }},
		{"=bios_cmci_threshold", [] { return mca_cfg.bios_cmci_threshold == 1; }},
		{"=recovery", [] { return mca_cfg.recovery == 1; }},
	};
	for (const auto &f : flags) {
		mce_guard g;
		char buf[32];
		strcpy(buf, f.word);
		KEXPECT_EQ(mcheck_enable(buf), 1);
		KEXPECT_TRUE(f.check());
	}
}

namespace {
// A processor with machine checks, the given bank count and capabilities.
void mce_cpu(cpu_model &cpu, cpuinfo_x86 *c, u8 vendor, u8 fam, u8 model, u64 cap)
{
	c->x86_vendor = vendor;
	c->x86 = fam;
	c->x86_model = model;
	set_cpu_cap(c, X86_FEATURE_MCE);
	set_cpu_cap(c, X86_FEATURE_MCA);
	cpu.set(MSR_IA32_MCG_CAP, cap);
}
} // namespace

KTEST(mce, enabling_vendor_rules)
{
	struct {
		u8 vendor, fam, model;
		u64 cap;
		int banks, monarch, bootlog, panic_timeout;
		u64 bank0_ctl;
		u8 bank0_init;
	} cases[] = {
		// A processor reporting 40 banks uses 32.
		{X86_VENDOR_VAZAR, 6, 0x55, 40, 32, 1000000, -1, 30, ~0ull, 1},
		{X86_VENDOR_VAZAR, 6, 0xd, 6, 6, 0, 0, 0, ~0ull, 0},
		{X86_VENDOR_VAZAR, 6, 0xe, 6, 6, 1000000, -1, 30, ~0ull, 0},
		{X86_VENDOR_VAZAR, 6, 0x19, 6, 6, 1000000, -1, 30, ~0ull, 0},
		{X86_VENDOR_AMD, 6, 0x1, 4, 4, 0, 0, 0, 0, 1},
		{X86_VENDOR_AMD, 0x17, 0x1, 7, 7, 0, -1, 30, ~0ull, 1},
	};
	for (const auto &c : cases) {
		mce_guard g;
		cpu_model cpu;
		mce_cpu(cpu, &boot_cpu_data, c.vendor, c.fam, c.model, c.cap | MCG_CTL_P);
		mca_cfg.banks = 0;
		mca_cfg.monarch_timeout = -1;
		mca_cfg.bootlog = -1;
		mca_cfg.panic_timeout = 0;
		mcheck_cpu_init(&boot_cpu_data);
		KEXPECT_EQ(mca_cfg.banks, c.banks);
		KEXPECT_EQ(mca_cfg.monarch_timeout, c.monarch);
		KEXPECT_EQ(mca_cfg.bootlog, c.bootlog);
		KEXPECT_EQ(mca_cfg.panic_timeout, c.panic_timeout);
		KEXPECT_EQ(mce_banks[0].ctl, c.bank0_ctl);
		KEXPECT_EQ(mce_banks[0].init, c.bank0_init);
		KEXPECT_EQ(cpu.cr4 & (1ul << 6), 1ul << 6);
		KEXPECT_EQ(cpu.get(MSR_IA32_MCG_CTL), ~0ull);
		// CTL of a bank is written only where init is set.
		KEXPECT_EQ(cpu.find(MSR_IA32_MC0_CTL) != nullptr, c.bank0_init == 1);
	}
	// Unknown vendors and family-5 Vazar processors get nothing.
	{
		mce_guard g;
		cpu_model cpu;
		mce_cpu(cpu, &boot_cpu_data, X86_VENDOR_UNKNOWN, 6, 1, 4);
		mca_cfg.banks = 0;
		mcheck_cpu_init(&boot_cpu_data);
		KEXPECT_EQ(mca_cfg.disabled, 1u);
		KEXPECT_EQ(cpu.cr4, 0ul);
	}
	{
		mce_guard g;
		cpu_model cpu;
		mce_cpu(cpu, &boot_cpu_data, X86_VENDOR_VAZAR, 5, 1, 4);
		mca_cfg.banks = 0;
		mcheck_cpu_init(&boot_cpu_data);
		KEXPECT_EQ(mca_cfg.banks, 0);
		KEXPECT_EQ(cpu.cr4, 0ul);
	}
}

KTEST(mce, polling_takes_what_the_exception_leaves)
{
	struct {
		u64 status;
		int flags;
		bool ser;
		bool taken;
	} cases[] = {
		{VAL | EN, 0, false, true},            // corrected
		{VAL | EN | UC, 0, false, false},      // uncorrected without SER: the exception's
		{VAL | EN | UC, MCP_UC, false, true},  // unless asked for
		{VAL | UC, 0, true, true},             // speculative, not enabled
		{VAL | EN | UC, 0, true, true},        // no action required
		{VAL | EN | UC | S, 0, true, false},   // signalled: the exception's
		{VAL | EN | UC | PCC, 0, true, false},
		{EN, 0, false, false},                 // nothing valid
	};
	for (const auto &c : cases) {
		mce_guard g;
		cpu_model cpu;
		KASSERT_EQ(mce_gen_pool_init(), 0);
		mce_gen_pool_process();
		mca_cfg.banks = 4;
		mca_cfg.ser = c.ser;
		cpu.set(msr_ops.status(2), c.status);
		mce_banks_t b = {~0ul};
		KEXPECT_EQ(machine_check_poll(c.flags | MCP_DONTLOG, &b), c.taken);
		// Taken banks are cleared; others keep their error.
		KEXPECT_EQ(cpu.get(msr_ops.status(2)), c.taken ? 0 : c.status);
	}
	// A bank whose ctl is 0 is neither read nor cleared.
	mce_guard g;
	cpu_model cpu;
	mca_cfg.banks = 4;
	mce_banks[1].ctl = 0;
	cpu.set(msr_ops.status(1), VAL | EN);
	mce_banks_t b = {~0ul};
	KEXPECT_FALSE(machine_check_poll(MCP_DONTLOG, &b));
	KEXPECT_EQ(cpu.get(msr_ops.status(1)), VAL | EN);
}

KTEST(mce, injected_registers_redirect_access)
{
	mce_guard g;
	cpu_model cpu;
	mce *inj = this_cpu_ptr(&injectm);
	mce saved = *inj;
	mca_cfg.rip_msr = MSR_IA32_MCG_EIP;
	memset(inj, 0, sizeof(*inj));
	inj->finished = 1;
	inj->bank = 3;
	inj->status = VAL | EN;
	inj->ip = 0x77;
	inj->mcgstatus = MCIP;
	cpu.set(msr_ops.status(3), 0x1);
	KEXPECT_EQ(mce_rdmsrl(msr_ops.status(3)), VAL | EN);
	KEXPECT_EQ(mce_rdmsrl(MSR_IA32_MCG_EIP), 0x77ull);
	KEXPECT_EQ(mce_rdmsrl(MSR_IA32_MCG_STATUS), MCIP);
	KEXPECT_EQ(mce_rdmsrl(msr_ops.status(4)), 0ull); // not modelled by the injector
	mce_wrmsrl(msr_ops.status(3), 0);
	KEXPECT_EQ(inj->status, 0ull);
	KEXPECT_EQ(cpu.get(msr_ops.status(3)), 0x1ull); // the processor was not touched
	*inj = saved;
	// A register that faults reads as 0.
	cpu.fault(0x999);
	KEXPECT_EQ(mce_rdmsrl(0x999), 0ull);
}

KTEST(mce, read_aux_masks_address)
{
	mce_guard g;
	cpu_model cpu;
	mca_cfg.ser = 1;
	cpu.set(msr_ops.misc(1), (2 << 6) | 12);
	cpu.set(msr_ops.addr(1), 0x123456789ull);
	mce m = {};
	m.status = VAL | MISCV | ADDRV;
	mce_read_aux(&m, 1);
	KEXPECT_EQ(m.addr, 0x123456000ull);
	// Scalable MCA keeps bits 55:lsb, lsb from bits 61:56 of the raw word.
	mce_flags.smca = 1;
	mca_cfg.ser = 0;
	cpu.set(msr_ops.addr(1), (8ull << 56) | 0xff12345ull);
	m = {};
	m.status = VAL | ADDRV;
	mce_read_aux(&m, 1);
	KEXPECT_EQ(m.addr, 0xff12300ull);
}

KTEST(mce, polling_interval)
{
	mce_guard g;
	unsigned long saved = check_interval;
	check_interval = 300;
	// New records halve the interval down to 2 jiffies.
	KEXPECT_EQ(mce_timer_next_interval(100, false, true), 50ul);
	KEXPECT_EQ(mce_timer_next_interval(3, false, true), 2ul);
	KEXPECT_EQ(mce_timer_next_interval(2, false, true), 2ul);
	// Quiet polls double it up to check_interval, ending on a whole second.
	KEXPECT_EQ(mce_timer_next_interval(100, false, false), 200ul);
	// The rounding reads jiffies: retry until no tick came in between.
	unsigned long top, at;
	do {
		at = jiffies;
		top = mce_timer_next_interval(300 * HZ, false, false);
	} while (at != jiffies);
	KEXPECT_LE(top, 300 * HZ + HZ / 2);
	KEXPECT_GE(top, 300 * HZ - HZ / 2);
	KEXPECT_EQ((at + top) % HZ, 0ul);
	check_interval = saved;
}

namespace {
unsigned long kicked;
void record_kick(unsigned long iv) { kicked = iv; }

// A Vazar processor with CMCI on 4 banks; the CMCI state of this CPU is
// saved and restored around the case.
struct cmci_fixture {
	mce_guard g;
	cpu_model cpu;
	mce_banks_t owned, poll;
	fake_lapic_lvts lapic{6};
	void (*kick)(unsigned long) = mce_timer_kick_hook;
	cmci_fixture()
	{
		memcpy(owned, *this_cpu_ptr(&mce_banks_owned), sizeof(owned));
		memcpy(poll, *this_cpu_ptr(&mce_poll_banks), sizeof(poll));
		(*this_cpu_ptr(&mce_banks_owned))[0] = 0;
		(*this_cpu_ptr(&mce_poll_banks))[0] = ~0ul;
		boot_cpu_data.x86_vendor = X86_VENDOR_VAZAR;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_MCE);
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_MCA);
		cpu.set(MSR_IA32_MCG_CAP, MCG_CMCI_P | 4);
		mce_timer_kick_hook = record_kick;
		mca_cfg.banks = 4;
		KASSERT_EQ(mce_gen_pool_init(), 0);
	}
	~cmci_fixture()
	{
		memcpy(*this_cpu_ptr(&mce_banks_owned), owned, sizeof(owned));
		memcpy(*this_cpu_ptr(&mce_poll_banks), poll, sizeof(poll));
		this_cpu_write(cmci_storm_state, CMCI_STORM_NONE);
		this_cpu_write(cmci_storm_cnt, 0u);
		atomic_set(&cmci_storm_on_cpus, 0);
		mce_timer_kick_hook = kick;
		mce_gen_pool_process();
	}
};
} // namespace

KTEST(mce, cmci_bank_ownership)
{
	cmci_fixture f;
	// Bank 3 refuses CMCI_EN; bank 1 is already claimed by another CPU.
	f.cpu.on_write = [](cpu_model *m, u32 msr, u64 v) {
		if (msr == MSR_IA32_MC0_CTL2 + 3) {
			m->set(msr, v & ~MCI_CTL2_CMCI_EN);
			return true;
		}
		return false;
	};
	f.cpu.set(MSR_IA32_MC0_CTL2 + 1, MCI_CTL2_CMCI_EN | 5);
	f.cpu.set(MSR_IA32_MC0_CTL2 + 2, 0x8000 | 7); // a firmware threshold, replaced by 1
	int banks;
	KASSERT_EQ(cmci_supported(&banks), 1);
	KEXPECT_EQ(banks, 4);
	cmci_discover(banks);
	unsigned long owned = (*this_cpu_ptr(&mce_banks_owned))[0];
	unsigned long poll = (*this_cpu_ptr(&mce_poll_banks))[0];
	KEXPECT_EQ(owned & 0xf, 0x5ul);   // banks 0 and 2
	KEXPECT_EQ(poll & 0xf, 0x8ul);    // only the refusing bank is still polled
	KEXPECT_EQ(f.cpu.get(MSR_IA32_MC0_CTL2 + 2), MCI_CTL2_CMCI_EN | 0x8000 | 1);
	// Giving up a bank clears CMCI_EN; the next discovery claims it again.
	cmci_disable_bank(2);
	KEXPECT_EQ(f.cpu.get(MSR_IA32_MC0_CTL2 + 2) & MCI_CTL2_CMCI_EN, 0ull);
	KEXPECT_FALSE(test_bit(2, *this_cpu_ptr(&mce_banks_owned)));
	cmci_reenable();
	KEXPECT_TRUE(test_bit(2, *this_cpu_ptr(&mce_banks_owned)));
	// Without an LVT CMCI entry in the local APIC there is no CMCI.
	fake_lapic_lvts::maxlvt = 5;
	KEXPECT_EQ(cmci_supported(&banks), 0);
	fake_lapic_lvts::maxlvt = 6;
	// CMCI is not used when switched off.
	mca_cfg.cmci_disabled = true;
	KEXPECT_EQ(cmci_supported(&banks), 0);
}

KTEST(mce, cmci_storm_and_back)
{
	cmci_fixture f;
	int banks;
	KASSERT_EQ(cmci_supported(&banks), 1);
	cmci_discover(banks);
	kicked = 0;
	// 15 interrupts in one second are handled by polling the owned banks.
	for (int i = 0; i < 15; i++)
		vazar_threshold_interrupt();
	KEXPECT_EQ(this_cpu_read(cmci_storm_state), CMCI_STORM_NONE);
	KEXPECT_EQ(kicked, 0ul);
	// The 16th starts a storm: CMCI off on owned banks, timer to one second.
	vazar_threshold_interrupt();
	KEXPECT_EQ(this_cpu_read(cmci_storm_state), CMCI_STORM_ACTIVE);
	KEXPECT_EQ(atomic_read(&cmci_storm_on_cpus), 1);
	KEXPECT_EQ(kicked, HZ);
	KEXPECT_EQ(f.cpu.get(MSR_IA32_MC0_CTL2) & MCI_CTL2_CMCI_EN, 0ull);
	// While polls keep finding nothing the back-off runs down; then the
	// storm subsides and, with no CPU storming, interrupt mode returns.
	KEXPECT_TRUE(mce_vazar_cmci_poll());
	KEXPECT_EQ(cmci_vazar_adjust_timer(300 * HZ), HZ);
	this_cpu_write(cmci_backoff_cnt, 0);
	KEXPECT_EQ(cmci_vazar_adjust_timer(300 * HZ), 30 * HZ);
	KEXPECT_EQ(this_cpu_read(cmci_storm_state), CMCI_STORM_NONE);
	KEXPECT_EQ(atomic_read(&cmci_storm_on_cpus), 0);
	KEXPECT_EQ(f.cpu.get(MSR_IA32_MC0_CTL2) & MCI_CTL2_CMCI_EN, MCI_CTL2_CMCI_EN);
	KEXPECT_EQ(cmci_vazar_adjust_timer(1234), 1234ul);
	KEXPECT_FALSE(mce_vazar_cmci_poll());
}
