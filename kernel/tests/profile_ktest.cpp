// The profiler's counters through its file operations, the per-CPU hit
// caches behind them, and the profile event chains. The counting cases
// need "profile=2" on the command line.
#include "kmsg_reader.h"
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/notifier.h>
#include <korva/profile.h>
#include <korva/sections.h>
#include <korva/slab.h>

int profile_count_at(unsigned long address);

namespace {
ssize_t prof_read(void *buf, size_t count, loff_t pos)
{
	return read_profile(nullptr, user_ptr<char>::from_addr(reinterpret_cast<unsigned long>(buf)), count,
			    &pos);
}
ssize_t prof_write(const void *buf, size_t count)
{
	loff_t pos = 0;
	return write_profile(nullptr, user_ptr<const char>::from_addr(reinterpret_cast<unsigned long>(buf)),
			     count, &pos);
}
unsigned long text(unsigned long offset) { return reinterpret_cast<unsigned long>(_stext) + offset; }
} // namespace

KTEST(profile, file_header_reads_and_resets)
{
	if (prof_on != CPU_PROFILING)
		KTEST_SKIP("needs profile=2");
	kernel_ds_guard ds;
	unsigned long size = profile_file_size();
	u32 step = 0;
	KEXPECT_EQ(prof_read(&step, 4, 0), 4);
	KEXPECT_EQ(step, 4u); // 2^2 bytes of text per counter
	u16 high = 0xffff;
	KEXPECT_EQ(prof_read(&high, 2, 2), 2);
	KEXPECT_EQ(high, 0u);
	char c;
	KEXPECT_EQ(prof_read(&c, 1, static_cast<loff_t>(size)), 0);
	u32 last[2];
	KEXPECT_EQ(prof_read(last, 8, static_cast<loff_t>(size - 4)), 4);

	// Four bytes ask for a timer multiplier, which this platform refuses,
	// and reset nothing.
	profile_hits(CPU_PROFILING, reinterpret_cast<void *>(text(0x40)), 3);
	u32 mult = 2;
	KEXPECT_EQ(prof_write(&mult, 4), -EINVAL);
	KEXPECT_EQ(prof_read(&c, 0, 0), 0); // a read flushes the caches
	KEXPECT_GE(profile_count_at(text(0x40)), 3);
	// Anything else resets, cached hits included.
	profile_hits(CPU_PROFILING, reinterpret_cast<void *>(text(0x40)), 5);
	KEXPECT_EQ(prof_write("reset", 5), 5);
	KEXPECT_EQ(prof_read(&c, 0, 0), 0);
	KEXPECT_LT(profile_count_at(text(0x40)), 3);
}

// More distinct counters than one CPU's cache holds: the full cache is
// written back whole, and a read collects what is left. Nothing is lost.
KTEST(profile, cache_write_back_loses_nothing)
{
	if (prof_on != CPU_PROFILING)
		KTEST_SKIP("needs profile=2");
	kernel_ds_guard ds;
	constexpr unsigned N = 700;
	unsigned long size = profile_file_size();
	KASSERT_GT(size, 0x100000 + 4ul * N + 4);
	KEXPECT_EQ(prof_write("r", 1), 1);
	for (int round = 0; round < 2; round++)
		for (unsigned i = 0; i < N; i++)
			profile_hits(CPU_PROFILING, reinterpret_cast<void *>(text(0x100000 + 4ul * i)), i % 3 + 1);
	// Wrong types and addresses past the text count elsewhere or nowhere.
	profile_hits(SCHED_PROFILING, reinterpret_cast<void *>(text(0x100000)), 1000);
	profile_hits(CPU_PROFILING, reinterpret_cast<void *>(text((size / 4 - 1) * 4 + 0x10000)), 7);
	char c;
	KEXPECT_EQ(prof_read(&c, 0, 0), 0);
	unsigned bad = 0;
	for (unsigned i = 0; i < N; i++) {
		int n = profile_count_at(text(0x100000 + 4ul * i));
		if (n < static_cast<int>(2 * (i % 3 + 1)) || n >= 1000)
			bad++;
	}
	KEXPECT_EQ(bad, 0u);
	u32 last = 0;
	KEXPECT_EQ(prof_read(&last, 4, static_cast<loff_t>(size - 4)), 4);
	KEXPECT_GE(last, 7u);
}

namespace {
int exit_calls, free_calls;
unsigned long munmap_addr;
int on_exit(notifier_block *, unsigned long, void *)
{
	exit_calls++;
	return NOTIFY_OK;
}
int on_munmap(notifier_block *, unsigned long, void *addr)
{
	munmap_addr = reinterpret_cast<unsigned long>(addr);
	return NOTIFY_DONE;
}
int on_free(notifier_block *, unsigned long, void *)
{
	free_calls++;
	return NOTIFY_OK;
}
} // namespace

KTEST(profile, event_chains)
{
	notifier_block ex = {on_exit, nullptr, 0}, mu = {on_munmap, nullptr, 0}, fr = {on_free, nullptr, 0};
	KEXPECT_EQ(profile_event_register(static_cast<profile_type>(2), &ex), -EINVAL);
	KEXPECT_EQ(profile_event_unregister(static_cast<profile_type>(2), &ex), -EINVAL);
	KEXPECT_EQ(profile_event_register(PROFILE_TASK_EXIT, &ex), 0);
	KEXPECT_EQ(profile_event_register(PROFILE_MUNMAP, &mu), 0);
	exit_calls = free_calls = 0;
	profile_task_exit(nullptr);
	profile_munmap(0x1234000);
	KEXPECT_EQ(exit_calls, 1);
	KEXPECT_EQ(munmap_addr, 0x1234000ul);
	// Without a listener nobody takes the task over.
	KEXPECT_EQ(profile_handoff_task(nullptr), 0);
	KEXPECT_EQ(task_handoff_register(&fr), 0);
	KEXPECT_EQ(profile_handoff_task(nullptr), 1);
	KEXPECT_EQ(free_calls, 1);
	KEXPECT_EQ(task_handoff_unregister(&fr), 0);
	KEXPECT_EQ(profile_event_unregister(PROFILE_TASK_EXIT, &ex), 0);
	KEXPECT_EQ(profile_event_unregister(PROFILE_MUNMAP, &mu), 0);
	profile_task_exit(nullptr);
	KEXPECT_EQ(exit_calls, 1);
}
