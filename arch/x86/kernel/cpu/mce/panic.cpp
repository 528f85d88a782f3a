// The machine-check panic: every pending record printed (and stored) once,
// corrected ones first, then the CPU's own fatal record.
#include <asm/mce.h>
#include <korva/atomic.h>
#include <korva/panic.h>
#include <korva/preempt.h>
#include <korva/printk.h>

#define HW_ERR "mce: [Hardware Error]: "

extern atomic_t mce_panicked;
extern atomic_t mce_fake_panicked;

int mce_panicked_count(void) { return atomic_read(&mce_panicked); }

__weak void mce_delay_us(unsigned int us)
{
	for (unsigned int i = 0; i < us * 100; i++)
		cpu_relax();
}

void wait_for_panic(void)
{
	preempt_disable();
	local_irq_enable();
	for (int i = 0; i < 5000000; i++)
		mce_delay_us(1);
	if (panic_timeout == 0)
		panic_timeout = mca_cfg.panic_timeout;
	panic("Panicing machine check CPU died");
}

// INTERIM (docs/interim.md): no persistent error store; records are only
// printed at panic.
__weak int apei_write_mce(const mce *) { return -ENODEV; }

void mce_fake_panic_reset(void)
{
	cpu_missing = 0;
	atomic_set(&mce_fake_panicked, 0);
}

void mce_panic(const char *msg, const mce *final, const char *exp)
{
	if (!fake_panic) {
		if (atomic_inc_return(&mce_panicked) > 1)
			wait_for_panic();
		bust_spinlocks(1);
		console_verbose();
	} else if (atomic_inc_return(&mce_fake_panicked) > 1) {
		return;
	}
	llist_node *pending = mce_gen_pool_prepare_records();
	bool store_failed = false;
	auto report = [&](const mce *m) {
		print_mce(m);
		if (!store_failed && apei_write_mce(m))
			store_failed = true;
	};
	for (llist_node *n = pending; n; n = n->next) {
		const mce *m = &container_of(n, mce_evt_llist, llnode)->m;
		if (!(m->status & MCI_STATUS_UC))
			report(m);
	}
	for (llist_node *n = pending; n; n = n->next) {
		const mce *m = &container_of(n, mce_evt_llist, llnode)->m;
		if ((m->status & MCI_STATUS_UC) && !(final && mce_same_error(m, final)))
			report(m);
	}
	if (final)
		report(final);
	if (cpu_missing)
		printk(KERN_EMERG HW_ERR "Some CPUs didn't answer in synchronization\n");
	if (exp)
		printk(KERN_EMERG HW_ERR "Machine check: %s\n", exp);
	if (!fake_panic) {
		if (panic_timeout == 0)
			panic_timeout = mca_cfg.panic_timeout;
		panic("%s", msg);
	} else {
		printk(KERN_EMERG HW_ERR "Fake kernel panic: %s\n", msg);
	}
}

