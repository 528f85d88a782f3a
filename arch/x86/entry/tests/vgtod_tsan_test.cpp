// The vDSO time data's sequence count with a writer and readers on other
// CPUs: a reader that finishes its read section never holds fields of two
// different updates.
#include <asm/vgtod.h>
#include <korva/ktest.h>
#include <korva/percpu.h>

namespace {
struct vsyscall_gtod_data gtod;
u32 used;
constexpr u64 UPDATES = 20000;
constexpr u32 SHIFT = 8;
u64 done_flag;
u64 torn[4], reads[4];

// Update k: every field derives from k, so a mixed snapshot shows.
vgtod_update_input input(u64 k)
{
	return {.vclock_mode = static_cast<int>(1 + (k & 1)),
		.cycle_last = k,
		.mask = ~k,
		.mult = static_cast<u32>(k * 3),
		.shift = SHIFT,
		.xtime_sec = k,
		.xtime_nsec = (k % 1000 + 1) << SHIFT,
		.wtm_sec = 1000,
		.wtm_nsec = 999999999};
}

void cpu_fn(unsigned int cpu, void *)
{
	if (cpu == 0) {
		for (u64 k = 1; k <= UPDATES; k++)
			vgtod_update(&gtod, &used, input(k));
		__atomic_store_n(&done_flag, 1, __ATOMIC_RELEASE);
		return;
	}
	for (;;) {
		bool last = __atomic_load_n(&done_flag, __ATOMIC_ACQUIRE);
		u64 cycle, mask, sec, mono_sec, mono_snsec, cnsec, mc_sec, mc_nsec;
		u32 mult, seq;
		do {
			seq = gtod_read_begin(&gtod);
			cycle = gtod_load(gtod.cycle_last);
			mask = gtod_load(gtod.mask);
			mult = gtod_load(gtod.mult);
			sec = static_cast<u64>(gtod_load(gtod.wall_time_sec));
			mono_sec = static_cast<u64>(gtod_load(gtod.monotonic_time_sec));
			mono_snsec = gtod_load(gtod.monotonic_time_snsec);
			cnsec = static_cast<u64>(gtod_load(gtod.wall_time_coarse_nsec));
			mc_sec = static_cast<u64>(gtod_load(gtod.monotonic_time_coarse_sec));
			mc_nsec = static_cast<u64>(gtod_load(gtod.monotonic_time_coarse_nsec));
		} while (gtod_read_retry(&gtod, seq));
		reads[cpu]++;
		if (seq == 0)
			continue;
		u64 k = cycle;
		// 999999999 ns on top of at least 1 ns always carries a second.
		bool ok = mask == ~k && mult == static_cast<u32>(k * 3) && sec == k &&
			  mono_sec == k + 1001 && mono_snsec == ((k % 1000) << SHIFT) &&
			  cnsec == k % 1000 + 1 && mc_sec == k + 1001 && mc_nsec == k % 1000;
		if (!ok)
			torn[cpu]++;
		if (last)
			break;
	}
}
} // namespace

KTEST(vgtod_tsan, readers_never_see_a_torn_update)
{
	constexpr unsigned int ncpus = 4;
	host_percpu_setup(ncpus);
	host_run_cpus(ncpus, cpu_fn, nullptr);
	for (unsigned int cpu = 1; cpu < ncpus; cpu++) {
		KEXPECT_EQ(torn[cpu], 0ul);
		KEXPECT_GT(reads[cpu], 0ul);
	}
	KEXPECT_EQ(gtod_load(gtod.cycle_last), UPDATES);
	KEXPECT_EQ(gtod.seq, 2 * UPDATES);
	KEXPECT_EQ(used, 6u); // modes 1 and 2
}

KTEST(vgtod_tsan, carries)
{
	struct vsyscall_gtod_data d {};
	u32 u = 0;
	vgtod_update(&d, &u, {.vclock_mode = 0, .cycle_last = 0, .mask = 0, .mult = 1, .shift = 4,
			      .xtime_sec = 5, .xtime_nsec = 600000000ull << 4, .wtm_sec = -5,
			      .wtm_nsec = 500000000});
	KEXPECT_EQ(d.monotonic_time_sec, 1);
	KEXPECT_EQ(d.monotonic_time_snsec, 100000000ull << 4);
	KEXPECT_EQ(d.monotonic_time_coarse_sec, 1);
	KEXPECT_EQ(d.monotonic_time_coarse_nsec, 100000000);
	KEXPECT_EQ(d.wall_time_coarse_nsec, 600000000);
	KEXPECT_EQ(d.seq, 2u);
	KEXPECT_EQ(u, 1u);
}
