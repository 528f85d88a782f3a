#pragma once
// What the interrupt core's files share among themselves.
#include <korva/interrupt.h>
#include <korva/irqdesc.h>

// Internal state word helpers.
inline unsigned int &istate(irq_desc *desc) { return desc->core_internal_state__do_not_mess_with_it; }
inline bool irq_settings_has(const irq_desc *desc, unsigned int bit) { return desc->status_use_accessors & bit; }
inline void irq_settings_set(irq_desc *desc, unsigned int bits) { desc->status_use_accessors |= bits & IRQF_MODIFY_MASK; }
inline void irq_settings_clr(irq_desc *desc, unsigned int bits) { desc->status_use_accessors &= ~(bits & IRQF_MODIFY_MASK); }
inline unsigned int irq_settings_get_trigger_mask(const irq_desc *desc)
{
	return desc->status_use_accessors & IRQ_TYPE_SENSE_MASK;
}

extern bool noirqdebug;
extern int irqfixup;

irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags, unsigned int check);
void irq_put_desc_unlock(irq_desc *desc, unsigned long flags);
irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, unsigned int check);
void irq_put_desc_busunlock(irq_desc *desc, unsigned long flags);
void chip_bus_lock(irq_desc *desc);
void chip_bus_sync_unlock(irq_desc *desc);

void kstat_incr_irqs_this_cpu(irq_desc *desc);
void __kstat_incr_irqs_this_cpu_percpu(irq_desc *desc);
void print_irq_desc(unsigned int irq, irq_desc *desc);

// Controller primitives (descriptor lock held).
int irq_startup(irq_desc *desc, bool resend, bool force);
int irq_activate(irq_desc *desc);
int irq_activate_and_startup(irq_desc *desc, bool resend);
void irq_shutdown(irq_desc *desc);
void irq_shutdown_and_deactivate(irq_desc *desc);
void irq_enable(irq_desc *desc);
void irq_disable(irq_desc *desc);
void irq_percpu_enable(irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(irq_desc *desc, unsigned int cpu);
void mask_irq(irq_desc *desc);
void unmask_irq(irq_desc *desc);
void unmask_threaded_irq(irq_desc *desc);
void check_irq_resend(irq_desc *desc);
int __irq_set_trigger(irq_desc *desc, unsigned long flags);
void __irq_wake_thread(irq_desc *desc, irqaction *action);
irqreturn_t handle_irq_event(irq_desc *desc);
irqreturn_t handle_irq_event_percpu(irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(irq_desc *desc);
bool irq_wait_for_poll(irq_desc *desc);
void note_interrupt(irq_desc *desc, irqreturn_t action_ret);
void __disable_irq(irq_desc *desc);
void __enable_irq(irq_desc *desc);
int irq_setup_affinity(irq_desc *desc);
bool __synchronize_hardirq(irq_desc *desc, bool sync_chip);
void irq_set_thread_affinity(irq_desc *desc);
void wake_threads_waitq(irq_desc *desc);

// Domain hooks: without a domain an interrupt counts as activated.
int irq_domain_activate_irq(irq_data *data, bool reserve);
void irq_domain_deactivate_irq(irq_data *data);

// The interrupted instruction address of the current event (0 when none).
unsigned long irq_regs_ip(void);

// One step of a handler thread's loop: runs the pending work, if any.
void irq_thread_run_once(irqaction *action);
void irq_thread_dtor(irqaction *action);

// Queues the registered affinity notifier (descriptor lock held).
void irq_affinity_notify_schedule(irq_desc *desc);
