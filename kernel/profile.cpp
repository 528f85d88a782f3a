// The statistical profiler of kernel text: "profile=" picks what counts a
// hit (timer ticks, scheduling, sleeps), and every hit increments the
// counter of the text address where it happened. Hits first land in a small
// per-CPU cache that coalesces repeats, so the shared counters see one
// atomic add per slot instead of one per hit.
#include <asm/hw_irq.h>
#include <asm/ptrace.h>
#include <korva/atomic.h>
#include <korva/cpuhotplug.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/gfp.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/kstrtox.h>
#include <korva/mm_types.h>
#include <korva/mutex.h>
#include <korva/nodemask.h>
#include <korva/notifier.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/profile.h>
#include <korva/sections.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/string.h>
#include <korva/uaccess.h>
#include <korva/vmalloc.h>

struct profile_hit {
	u32 pc, hits;
};
constexpr unsigned PROFILE_GRPSHIFT = 3;
constexpr unsigned PROFILE_GRPSZ = 1u << PROFILE_GRPSHIFT;
constexpr unsigned NR_PROFILE_HIT = 4096 / sizeof(profile_hit);
constexpr unsigned NR_PROFILE_GRP = NR_PROFILE_HIT / PROFILE_GRPSZ;
static_assert(NR_PROFILE_HIT == 512 && NR_PROFILE_GRP == 64);

int prof_on;
static unsigned short prof_shift;
static unsigned long prof_len;
static atomic_t *prof_buffer;
static cpumask prof_cpu_mask;

struct profile_pages {
	profile_hit *page[2];
};
static DEFINE_PER_CPU(profile_pages, cpu_profile_hits);
static DEFINE_PER_CPU(int, cpu_profile_flip);
static DEFINE_MUTEX(profile_flip_mutex);

static BLOCKING_NOTIFIER_HEAD(task_exit_notifier);
static ATOMIC_NOTIFIER_HEAD(task_free_notifier);
static BLOCKING_NOTIFIER_HEAD(munmap_notifier);

static unsigned short profile_clamp_shift(int par)
{
	return static_cast<unsigned short>(par < 0 ? 0 : par > 63 ? 63 : par);
}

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
		if (k.type == SLEEP_PROFILING)
			force_schedstat_enabled();
		prof_on = k.type;
		str += n;
		if (*str == ',' && get_option(&++str, &par))
			prof_shift = profile_clamp_shift(par);
		pr_info("kernel %sprofiling enabled (shift: %u)\n", k.what, prof_shift);
		return 1;
	}
	if (get_option(&str, &par)) {
		prof_shift = profile_clamp_shift(par);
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
	prof_len = (reinterpret_cast<unsigned long>(_etext) - reinterpret_cast<unsigned long>(_stext)) >>
		   prof_shift;
	// A shift wider than the text leaves no counter: every hit would land
	// below an empty buffer.
	if (!prof_len) {
		pr_warn("profile: shift %u leaves no counter for the kernel text, profiling off\n",
			prof_shift);
		prof_on = 0;
		return 0;
	}
	cpumask_copy(&prof_cpu_mask, cpu_possible_mask);
	size_t bytes = prof_len * sizeof(atomic_t);
	prof_buffer = static_cast<atomic_t *>(kzalloc(bytes, GFP_KERNEL | __GFP_NOWARN));
	if (!prof_buffer)
		prof_buffer = static_cast<atomic_t *>(vzalloc(bytes));
	return prof_buffer ? 0 : -ENOMEM;
}

int profile_event_register(profile_type type, notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_register(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_register(&munmap_notifier, n);
	}
	return -EINVAL;
}

int profile_event_unregister(profile_type type, notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_unregister(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_unregister(&munmap_notifier, n);
	}
	return -EINVAL;
}

int task_handoff_register(notifier_block *n)
{
	return atomic_notifier_chain_register(&task_free_notifier, n);
}

int task_handoff_unregister(notifier_block *n)
{
	return atomic_notifier_chain_unregister(&task_free_notifier, n);
}

void profile_task_exit(task_struct *task)
{
	blocking_notifier_call_chain(&task_exit_notifier, 0, task);
}

int profile_handoff_task(task_struct *task)
{
	// NOTIFY_OK: a listener took over freeing the task.
	int ret = atomic_notifier_call_chain(&task_free_notifier, 0, task);
	return ret == NOTIFY_OK ? 1 : 0;
}

void profile_munmap(unsigned long addr)
{
	blocking_notifier_call_chain(&munmap_notifier, 0, reinterpret_cast<void *>(addr));
}

// Runs on every CPU: new hits go to the other page from here on.
static void __profile_flip_buffers(void *)
{
	int *flip = this_cpu_ptr(&cpu_profile_flip);
	*flip = !*flip;
}

// Flips every CPU and returns the page index they filled before.
static int profile_flip_all(void)
{
	int j;
	{
		preempt_guard g;
		j = __this_cpu_read(cpu_profile_flip);
	}
	on_each_cpu(__profile_flip_buffers, nullptr, 1);
	return j;
}

static void profile_flip_buffers(void)
{
	mutex_lock(&profile_flip_mutex);
	int j = profile_flip_all();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		profile_hit *hits = per_cpu(cpu_profile_hits, cpu).page[j];
		if (!hits)
			continue;
		for (unsigned i = 0; i < NR_PROFILE_HIT; i++) {
			if (!hits[i].hits) {
				if (hits[i].pc)
					hits[i].pc = 0;
				continue;
			}
			atomic_add(static_cast<int>(hits[i].hits), &prof_buffer[hits[i].pc]);
			hits[i].hits = hits[i].pc = 0;
		}
	}
	mutex_unlock(&profile_flip_mutex);
}

static void profile_discard_flip_buffers(void)
{
	mutex_lock(&profile_flip_mutex);
	int j = profile_flip_all();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		profile_hit *hits = per_cpu(cpu_profile_hits, cpu).page[j];
		if (hits)
			memset(hits, 0, NR_PROFILE_HIT * sizeof(profile_hit));
	}
	mutex_unlock(&profile_flip_mutex);
}

static void do_profile_hits(unsigned long address, unsigned int nr_hits)
{
	unsigned long pc = (address - reinterpret_cast<unsigned long>(_stext)) >> prof_shift;
	if (pc > prof_len - 1)
		pc = prof_len - 1;
	preempt_guard pg;
	int cpu = smp_processor_id();
	profile_hit *hits = per_cpu(cpu_profile_hits, cpu).page[per_cpu(cpu_profile_flip, cpu)];
	if (!hits)
		return;
	// Double hashing: the odd secondary step visits all 64 groups.
	unsigned primary = (pc & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
	unsigned secondary = (~(pc << 1) & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
	unsigned long flags;
	local_irq_save(flags);
	unsigned i = primary;
	do {
		for (unsigned j = 0; j < PROFILE_GRPSZ; j++) {
			if (hits[i + j].pc == pc) {
				hits[i + j].hits += nr_hits;
				local_irq_restore(flags);
				return;
			}
			if (!hits[i + j].hits) {
				hits[i + j].pc = static_cast<u32>(pc);
				hits[i + j].hits = nr_hits;
				local_irq_restore(flags);
				return;
			}
		}
		i = (i + secondary) & (NR_PROFILE_HIT - 1);
	} while (i != primary);
	// The cache is full: write all of it back and start empty.
	atomic_add(static_cast<int>(nr_hits), &prof_buffer[pc]);
	for (i = 0; i < NR_PROFILE_HIT; i++) {
		atomic_add(static_cast<int>(hits[i].hits), &prof_buffer[hits[i].pc]);
		hits[i].pc = hits[i].hits = 0;
	}
	local_irq_restore(flags);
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
	if (!regs || (regs->cs & 3) ||
	    !cpumask_test_cpu(static_cast<unsigned int>(smp_processor_id()), &prof_cpu_mask))
		return;
	profile_hits(type, reinterpret_cast<void *>(regs->ip), 1);
}

int profile_dead_cpu(unsigned int cpu)
{
	cpumask_clear_cpu(cpu, &prof_cpu_mask);
	profile_pages &pp = per_cpu(cpu_profile_hits, cpu);
	for (auto &page : pp.page) {
		if (page) {
			__free_page(virt_to_page(page));
			page = nullptr;
		}
	}
	return 0;
}

int profile_prepare_cpu(unsigned int cpu)
{
	per_cpu(cpu_profile_flip, cpu) = 0;
	profile_pages &pp = per_cpu(cpu_profile_hits, cpu);
	for (auto &page : pp.page) {
		if (page)
			continue;
		struct page *p = alloc_pages_node(cpu_to_node(static_cast<int>(cpu)),
						  GFP_KERNEL | __GFP_ZERO, 0);
		if (!p) {
			profile_dead_cpu(cpu);
			return -ENOMEM;
		}
		page = static_cast<profile_hit *>(page_address(p));
	}
	return 0;
}

int profile_online_cpu(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &prof_cpu_mask);
	return 0;
}

// This platform's local timer takes no profiling multiplier.
__weak int setup_profiling_timer(unsigned int) { return -EINVAL; }

// The file's bytes: the sampling step, then one 32-bit counter per slice
// of text.
ssize_t read_profile(file *, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	unsigned long p = static_cast<unsigned long>(*ppos);
	u32 sample_step = static_cast<u32>(1ull << prof_shift);
	unsigned long size = (prof_len + 1) * sizeof(u32);

	profile_flip_buffers();
	if (p >= size)
		return 0;
	if (count > size - p)
		count = size - p;
	ssize_t read = 0;
	while (p < sizeof(u32) && count > 0) {
		if (put_user(reinterpret_cast<const char *>(&sample_step)[p], buf))
			return -EFAULT;
		buf = buf + 1;
		p++;
		count--;
		read++;
	}
	const char *pnt = reinterpret_cast<const char *>(prof_buffer) + p - sizeof(u32);
	if (copy_to_user(buf, pnt, count))
		return -EFAULT;
	read += static_cast<ssize_t>(count);
	*ppos += read;
	return read;
}

// Four bytes set the timer multiplier; anything else resets every counter.
ssize_t write_profile(file *, user_ptr<const char> buf, size_t count, loff_t *)
{
	if (count == sizeof(u32)) {
		u32 multiplier;
		if (copy_from_user(&multiplier, buf, sizeof(multiplier)))
			return -EFAULT;
		int err = setup_profiling_timer(multiplier);
		if (err)
			return err;
	}
	profile_discard_flip_buffers();
	memset(prof_buffer, 0, prof_len * sizeof(atomic_t));
	return static_cast<ssize_t>(count);
}

unsigned long profile_file_size(void) { return (1 + prof_len) * sizeof(u32); }

static int __init create_proc_profile(void)
{
	if (!prof_on)
		return 0;
	int err = cpuhp_setup_state(CPUHP_PROFILE_PREPARE, "PROFILE_PREPARE", profile_prepare_cpu,
				    profile_dead_cpu);
	if (err)
		return err;
	err = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "AP_PROFILE_ONLINE", profile_online_cpu, nullptr);
	if (err < 0) {
		cpuhp_remove_state(CPUHP_PROFILE_PREPARE);
		return err;
	}
	// INTERIM (docs/interim.md): there is no proc file system to hold
	// "profile" yet; read_profile and write_profile are its operations.
	return 0;
}
subsys_initcall(create_proc_profile);

// For the tests: the counter covering a text address, or -1.
int profile_count_at(unsigned long address)
{
	if (!prof_buffer)
		return -1;
	unsigned long i = (address - reinterpret_cast<unsigned long>(_stext)) >> prof_shift;
	return i < prof_len ? atomic_read(&prof_buffer[i]) : -1;
}
