// Publishes timekeeping's values for the vDSO's clock functions.
#include <asm/vgtod.h>
#include <korva/clocksource.h>
#include <korva/timekeeper_internal.h>
#include <korva/time_user.h>

// A page of its own: it becomes the data page user programs map read-only.
alignas(4096) struct vsyscall_gtod_data vsyscall_gtod_data;
u32 vclocks_used;

extern timezone sys_tz;

// Under the timekeeping write lock.
void update_vsyscall(timekeeper *tk)
{
	const tk_read_base &mono = tk->tkr_mono;
	vgtod_update_input in = {
		.vclock_mode = mono.clock->archdata.vclock_mode,
		.cycle_last = mono.cycle_last,
		.mask = mono.mask,
		.mult = mono.mult,
		.shift = mono.shift,
		.xtime_sec = tk->xtime_sec,
		.xtime_nsec = mono.xtime_nsec,
		.wtm_sec = tk->wall_to_monotonic.tv_sec,
		.wtm_nsec = tk->wall_to_monotonic.tv_nsec,
	};
	vgtod_update(&vsyscall_gtod_data, &vclocks_used, in);
}

void update_vsyscall_tz(void)
{
	gtod_store(vsyscall_gtod_data.tz_minuteswest, sys_tz.tz_minuteswest);
	gtod_store(vsyscall_gtod_data.tz_dsttime, sys_tz.tz_dsttime);
}
