// Machine checks injected from outside through QEMU's monitor ("mce"),
// which under TCG fills the bank and, for an uncorrected error, raises the
// exception once CR4.MCE is set. Run only by the test that drives the
// monitor (suites named "monitor_*" are not run on their own).
#include <asm/mce.h>
#include <asm/processor.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/preempt.h>
#include <korva/percpu.h>

namespace {

bool enable_banks(void)
{
	if (!mce_available(&boot_cpu_data))
		return false;
	if (!mce_banks)
		mcheck_cpu_init(&boot_cpu_data);
	return mce_banks && machine_check_vector == do_machine_check;
}

// Waits with interrupts on, up to 60 s, for done() to hold.
template <typename F> bool wait_for(F done)
{
	unsigned long flags;
	local_irq_save(flags);
	local_irq_enable();
	unsigned long end = jiffies + 60 * HZ;
	bool ok;
	while (!(ok = done()) && time_before(jiffies, end))
		cpu_relax();
	local_irq_restore(flags);
	return ok;
}

} // namespace

// One case: the monitor takes its commands in order.
KTEST(monitor_mce, poller_and_exception)
{
	if (!enable_banks())
		KTEST_SKIP("processor without machine checks");
	KTEST_INFO("waiting for a corrected error in bank 1\n");
	mce_banks_t bank1 = {1ul << 1};
	// A corrected error raises nothing: only the poller sees it. The log's
	// interrupt work hands the pool to a work item as soon as this task
	// can be preempted: look at the pool before that.
	preempt_disable();
	bool polled = wait_for([&] {
		unsigned long flags;
		local_irq_save(flags);
		bool found = machine_check_poll(0, &bank1);
		local_irq_restore(flags);
		return found;
	});
	bool pooled = !mce_gen_pool_empty();
	preempt_enable();
	KEXPECT_TRUE(polled);
	KEXPECT_TRUE(pooled);
	mce_gen_pool_process();

	u64 saved = fake_panic;
	// Report the fatal grading without ending the machine.
	fake_panic = 1;
	mce_fake_panic_reset();
	u32 before = this_cpu_read(mce_exception_count);
	KTEST_INFO("waiting for an uncorrected error in bank 2\n");
	KEXPECT_TRUE(wait_for([&] { return this_cpu_read(mce_exception_count) != before; }));
	fake_panic = saved;
	mce_fake_panic_reset();
	mce_rendezvous_reset();
	mce_gen_pool_process();
}
