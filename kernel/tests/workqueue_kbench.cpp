// Instructions from queue_work on this CPU to the work function running
// (including the waits for it, which are a worker wake-up and a switch to
// it and back), and per srcu_read_lock + srcu_read_unlock pair.
#include <korva/completion.h>
#include <korva/kbench.h>
#include <korva/smp.h>
#include <korva/srcu.h>
#include <korva/workqueue.h>

namespace {
completion bench_done;
void bench_fn(work_struct *) { complete(&bench_done); }
DEFINE_STATIC_SRCU(bench_srcu);
} // namespace

KBENCH_GOAL(workqueue_queue_to_run, 4300)
{
	work_struct w;
	INIT_WORK(&w, bench_fn);
	init_completion(&bench_done);
	int cpu = smp_processor_id();
	for (unsigned long i = 0; i < ops; i++) {
		queue_work_on(cpu, system_highpri_wq, &w);
		wait_for_completion(&bench_done);
	}
	flush_work(&w);
}

KBENCH_GOAL(srcu_read_lock_unlock, 25)
{
	for (unsigned long i = 0; i < ops; i++) {
		int idx = srcu_read_lock(&bench_srcu);
		srcu_read_unlock(&bench_srcu, idx);
	}
}
