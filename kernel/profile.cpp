// The statistical profiler of kernel text: "profile=" picks what counts a
// hit (timer ticks, scheduling, sleeps), and every hit increments the
// counter of the text address where it happened.
#include <asm/hw_irq.h>
#include <asm/ptrace.h>
#include <korva/atomic.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/sections.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/tick_sched.h>

int prof_on;
static unsigned short prof_shift;
static unsigned long prof_len;
static atomic_t *prof_buffer;
static cpumask prof_cpu_mask;

static int __init profile_setup(char *str)
{
	static const struct {
		const char *word;
		int type;
		const char *what;
	} kinds[] = {
		{"sleep", SLEEP_PROFILING, "sleep "},
		{"schedule", SCHED_PROFILING, "schedule "},
		{"kvm", KVM_PROFILING, "KVM "},
	};
	int par;
	for (auto &k : kinds) {
		size_t n = strlen(k.word);
		if (strncmp(str, k.word, n))
			continue;
		prof_on = k.type;
		str += n;
		if (*str == ',' && get_option(&++str, &par))
			prof_shift = static_cast<unsigned short>(par < 0 ? 0 : par > 63 ? 63 : par);
		pr_info("kernel %sprofiling enabled (shift: %u)\n", k.what, prof_shift);
		return 1;
	}
	if (get_option(&str, &par)) {
		prof_shift = static_cast<unsigned short>(par < 0 ? 0 : par > 63 ? 63 : par);
		prof_on = CPU_PROFILING;
		pr_info("kernel profiling enabled (shift: %u)\n", prof_shift);
	}
	return 1;
}
__setup("profile=", profile_setup);

int profile_init(void)
{
	if (!prof_on)
		return 0;
	prof_len = (reinterpret_cast<unsigned long>(_etext) - reinterpret_cast<unsigned long>(_stext)) >> prof_shift;
	cpumask_copy(&prof_cpu_mask, cpu_possible_mask);
	size_t bytes = prof_len * sizeof(atomic_t);
	prof_buffer = static_cast<atomic_t *>(kzalloc(bytes, GFP_KERNEL | __GFP_NOWARN));
	if (!prof_buffer)
		prof_buffer = static_cast<atomic_t *>(vzalloc(bytes));
	return prof_buffer ? 0 : -ENOMEM;
}

// INTERIM (docs/interim.md): hits go straight to the shared counters; the
// per-CPU write-back caches and their flush come with /proc/profile.
static void do_profile_hits(unsigned long address, unsigned int nr_hits)
{
	unsigned long i = (address - reinterpret_cast<unsigned long>(_stext)) >> prof_shift;
	if (i >= prof_len)
		i = prof_len - 1;
	atomic_add(static_cast<int>(nr_hits), &prof_buffer[i]);
}

void profile_hits(int type, void *ip, unsigned int nr_hits)
{
	if (prof_on != type || !prof_buffer)
		return;
	do_profile_hits(reinterpret_cast<unsigned long>(ip), nr_hits);
}

void profile_tick(int type)
{
	pt_regs *regs = get_irq_regs();
	if (!regs || (regs->cs & 3) || !cpumask_test_cpu(static_cast<unsigned int>(smp_processor_id()), &prof_cpu_mask))
		return;
	profile_hits(type, reinterpret_cast<void *>(regs->ip), 1);
}

// For the tests: the counter covering a text address, or -1.
int profile_count_at(unsigned long address)
{
	if (!prof_buffer)
		return -1;
	unsigned long i = (address - reinterpret_cast<unsigned long>(_stext)) >> prof_shift;
	return i < prof_len ? atomic_read(&prof_buffer[i]) : -1;
}
