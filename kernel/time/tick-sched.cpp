// Tick scheduling: the switch to one-shot operation and the per-CPU sched
// timer that emulates the periodic tick in high-resolution mode.
#include <korva/clockchips.h>
#include <korva/hrtimer.h>
#include <korva/tick.h>

// INTERIM (docs/interim.md): one-shot and high-resolution operation are
// not switched on yet; every CPU keeps the periodic tick and hrtimers
// expire from it.
int tick_check_oneshot_change(int) { return 0; }
int tick_init_highres(void) { return -1; }
void tick_setup_sched_timer(void) {}
void tick_cancel_sched_timer(int) {}
