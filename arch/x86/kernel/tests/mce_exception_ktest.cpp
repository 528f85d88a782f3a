// The machine-check exception handler on the emulated processor: banks
// enabled from its real capability register, then events given through
// the injection record.
//
// QEMU's monitor command "mce" injects under TCG too (the monitor_mce suite
// drives it); these cases go through the injection record, which reaches
// every grading and reporting path without the monitor.
#include "../../../../lib/tests/log_capture.h"
#include <asm/mce.h>
#include <asm/ptrace.h>
#include <korva/ktest.h>
#include <korva/preempt.h>
#include <korva/percpu.h>
#include <korva/string.h>

namespace {

struct inject_guard {
	mce saved = *this_cpu_ptr(&injectm);
	u64 fake = fake_panic;
	~inject_guard()
	{
		*this_cpu_ptr(&injectm) = saved;
		fake_panic = fake;
		mce_fake_panic_reset();
		mce_rendezvous_reset();
		mce_gen_pool_process();
	}
};

void inject(int bank, u64 status, u64 mcgstatus)
{
	mce *inj = this_cpu_ptr(&injectm);
	memset(inj, 0, sizeof(*inj));
	inj->bank = static_cast<u8>(bank);
	inj->status = status;
	inj->mcgstatus = mcgstatus;
	inj->finished = 1;
}

bool enable_banks(void)
{
	if (!mce_available(&boot_cpu_data))
		return false;
	if (!mce_banks)
		mcheck_cpu_init(&boot_cpu_data);
	return mce_banks && machine_check_vector == do_machine_check;
}

} // namespace

KTEST(mce_exception, corrected_error_left_for_the_poller)
{
	if (!enable_banks())
		KTEST_SKIP("processor without machine checks");
	KEXPECT_GT(mca_cfg.banks, 0);
	KEXPECT_NE(__read_cr4() & (1ul << 6), 0ul);
	inject_guard g;
	pt_regs regs = {};
	regs.cs = 0x10;
	regs.ip = 0x1000;
	u32 before = this_cpu_read(mce_exception_count);
	inject(1, MCI_STATUS_VAL | MCI_STATUS_EN | 0x17, MCG_STATUS_MCIP | MCG_STATUS_RIPV | MCG_STATUS_EIPV);
	do_mce(&regs, 0);
	KEXPECT_EQ(this_cpu_read(mce_exception_count), before + 1);
	mce *inj = this_cpu_ptr(&injectm);
	KEXPECT_EQ(inj->mcgstatus, 0ull);                           // MCG_STATUS cleared
	KEXPECT_EQ(inj->status, MCI_STATUS_VAL | MCI_STATUS_EN | 0x17); // the bank keeps it
	mce_banks_t all = {~0ul};
	// The log's interrupt work hands the pool to a work item as soon as
	// this task can be preempted: look at the pool before that.
	preempt_disable();
	bool polled = machine_check_poll(0, &all);
	bool pooled = !mce_gen_pool_empty();
	preempt_enable();
	KEXPECT_TRUE(polled);
	KEXPECT_EQ(inj->status, 0ull);
	KEXPECT_TRUE(pooled);
}

KTEST(mce_exception, fatal_error_reported)
{
	if (!enable_banks())
		KTEST_SKIP("processor without machine checks");
	inject_guard g;
	fake_panic = 1;
	mce_fake_panic_reset();
	log_capture cap;
	cap.start();
	pt_regs regs = {};
	regs.cs = 0x10;
	regs.ip = 0x1000;
	// Processor context corrupt: fatal on every vendor.
	inject(2, MCI_STATUS_VAL | MCI_STATUS_EN | MCI_STATUS_UC | MCI_STATUS_PCC | MCI_STATUS_S | 0x150,
	       MCG_STATUS_MCIP | MCG_STATUS_LMCES);
	do_mce(&regs, 0);
	cap.stop();
	KEXPECT_TRUE(cap.has("mce: [Hardware Error]: CPU 0: Machine Check Exception: c Bank 2: b"));
	KEXPECT_TRUE(cap.has("mce: [Hardware Error]: Fake kernel panic: "));
}
