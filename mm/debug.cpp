// Page dumps and the batch of the committed-memory counter.
#include <korva/cpumask.h>
#include <korva/hexdump.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include "internal.h"

int vm_committed_as_batch = 32;

void __dump_page(page *p, const char *reason)
{
	bool page_poisoned = p->flags == ~0ul;
	if (page_poisoned) {
		pr_emerg("page:%px is uninitialized and poisoned", p);
	} else {
		int mapcount = PageSlab(compound_head(p)) ? 0 : page_mapcount_raw(p) + 1;
		pr_emerg("page:%px count:%d mapcount:%d mapping:%px index:%#lx", p, page_count(p), mapcount,
			 p->mapping, p->index);
		if (PageCompound(p))
			pr_cont(" compound_mapcount: %d", __atomic_load_n(&compound_head(p)[1].compound_mapcount, __ATOMIC_RELAXED) + 1);
		pr_cont("\n");
		unsigned long flags = p->flags;
		pr_emerg("flags: %#lx(%pGp)\n", flags, &flags);
	}
	print_hex_dump(KERN_ALERT, "raw: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), p, sizeof(page), false);
	if (reason)
		pr_alert("page dumped because: %s\n", reason);
	if (!page_poisoned && p->mem_cgroup)
		pr_alert("page->mem_cgroup:%px\n", p->mem_cgroup);
}

void dump_page(page *p, const char *reason) { __dump_page(p, reason); }

// About 0.4% of memory per CPU, and never below 32 or twice the CPUs.
void mm_compute_batch(void)
{
	unsigned long nr = cpumask_weight(cpu_present_mask);
	unsigned long memsized_batch = kstd::min((totalram_pages / nr) / 256, 0x7ffffffful);
	unsigned long batch = kstd::max(2 * nr, 32ul);
	vm_committed_as_batch = static_cast<int>(kstd::max(memsized_batch, batch));
}

// INTERIM (docs/interim.md): memory hot-plug notifiers do not exist, so
// the batch is computed once.
static int __init mm_compute_batch_init(void)
{
	mm_compute_batch();
	return 0;
}
device_initcall(mm_compute_batch_init);
