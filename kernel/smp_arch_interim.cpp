// INTERIM (docs/interim.md): the architecture's side of bringing up
// secondary processors and of the cross-call interrupts, until the x86
// bring-up code provides them: no processor other than the boot one ever
// starts.
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/sched.h>

__weak task_struct *fork_idle(int) { return ERR_PTR<task_struct>(-ENOMEM); }
__weak int __cpu_up(unsigned int, task_struct *) { return -ENOSYS; }
__weak void arch_send_call_function_ipi_mask(const cpumask *) {}
__weak void arch_send_call_function_single_ipi(int) {}
__weak int __cpu_disable(void) { return -ENOSYS; }
__weak void __cpu_die(unsigned int) {}
