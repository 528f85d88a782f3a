// Instructions from a local-APIC interrupt's arrival to its handler and
// back (an irq_work self-interrupt on vector 0xf6), and for raising and
// running a soft interrupt from task context.
#include <korva/kbench.h>

unsigned long kbench_irq_work_roundtrip(unsigned long n);
unsigned long kbench_softirq_raise_run(unsigned long n);

KBENCH_GOAL(irq_work_self_ipi_roundtrip, 800) { kbench_irq_work_roundtrip(ops); }
KBENCH_GOAL(softirq_raise_run_task, 330) { kbench_softirq_raise_run(ops); }
