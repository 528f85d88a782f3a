// Installing and removing handlers; the handler threads.
#include "internals.h"
#include <korva/bug.h>
#include <korva/errno.h>
#include <asm/processor.h>
#include <korva/irqflags.h>
#include <korva/kthread.h>
#include <korva/sched_attr.h>
#include <korva/printk.h>
#include <korva/random.h>
#include <korva/slab.h>


// INTERIM (docs/interim.md): the entropy pool takes no interrupt samples
// until the random-number driver does.
__weak void add_interrupt_randomness(int, int) {}

static irqreturn_t irq_nested_primary_handler(int irq, void *)
{
	WARN(true, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

static irqreturn_t irq_forced_secondary_handler(int irq, void *)
{
	WARN(true, "Secondary action handler called for irq %d\n", irq);
	return IRQ_NONE;
}

// One-shot completion: the last thread of an event unmasks the line.
static void irq_finalize_oneshot(irq_desc *desc, irqaction *action)
{
	if (!(istate(desc) & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
		return;
again:
	chip_bus_lock(desc);
	raw_spin_lock_irq(&desc->lock);
	if (unlikely(irqd_irq_inprogress(&desc->irq_data))) {
		raw_spin_unlock_irq(&desc->lock);
		chip_bus_sync_unlock(desc);
		cpu_relax();
		goto again;
	}
	if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
		desc->threads_oneshot &= ~action->thread_mask;
		if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			unmask_threaded_irq(desc);
	}
	raw_spin_unlock_irq(&desc->lock);
	chip_bus_sync_unlock(desc);
}

static void irq_thread_check_affinity(irq_desc *desc, irqaction *action)
{
	if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
		return;
	raw_spin_lock_irq(&desc->lock);
	cpumask_copy(&action->thread->cpus_mask, &desc->irq_common_data.effective_affinity);
	raw_spin_unlock_irq(&desc->lock);
}

static irqreturn_t irq_thread_fn(irq_desc *desc, irqaction *action)
{
	irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
	if (ret == IRQ_HANDLED)
		atomic_inc(&desc->threads_handled);
	irq_finalize_oneshot(desc, action);
	return ret;
}

static irqreturn_t irq_forced_thread_fn(irq_desc *desc, irqaction *action)
{
	local_bh_disable();
	irqreturn_t ret = irq_thread_fn(desc, action);
	local_bh_enable();
	return ret;
}

static void irq_wake_secondary(irq_desc *desc, irqaction *action)
{
	irqaction *secondary = action->secondary;
	if (WARN_ON_ONCE(!secondary))
		return;
	raw_spin_lock_irq(&desc->lock);
	__irq_wake_thread(desc, secondary);
	raw_spin_unlock_irq(&desc->lock);
}

// One pass of the handler thread's loop: runs the thread function if the
// hard-interrupt part asked for it.
void irq_thread_run_once(irqaction *action)
{
	irq_desc *desc = irq_to_desc(action->irq);
	if (!desc || !test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	irq_thread_check_affinity(desc, action);
	irqreturn_t ret = test_bit(IRQTF_FORCED_THREAD, &action->thread_flags) ? irq_forced_thread_fn(desc, action)
										: irq_thread_fn(desc, action);
	if (ret == IRQ_WAKE_THREAD)
		irq_wake_secondary(desc, action);
	add_interrupt_randomness(static_cast<int>(action->irq), 0);
	if (atomic_dec_and_test(&desc->threads_active))
		wake_threads_waitq(desc);
}

// Exit callback of a handler thread that dies other than through free_irq:
// a woken-for event it will never run is accounted as finished and its
// one-shot bit released, so the line is not left masked for ever.
// INTERIM (docs/interim.md): not yet registered by the thread loop.
void irq_thread_dtor(irqaction *action)
{
	task_struct *tsk = current;
	if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING)))
		return;
	pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm, tsk->pid,
	       action->irq);
	irq_desc *desc = irq_to_desc(action->irq);
	if (!desc)
		return;
	if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags) && atomic_dec_and_test(&desc->threads_active))
		wake_threads_waitq(desc);
	irq_finalize_oneshot(desc, action);
}

static int irq_thread(void *data)
{
	auto *action = static_cast<irqaction *>(data);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		if (test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
			__set_current_state(TASK_RUNNING);
			irq_thread_run_once(action);
			continue;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	// An event woken for but not yet handled is finished, so the line
	// is not left masked and the active count drops.
	irq_thread_run_once(action);
	return 0;
}

static int setup_irq_thread(irqaction *action, unsigned int irq, bool secondary)
{
	task_struct *t = secondary ? kthread_create(irq_thread, action, "irq/%d-s-%s", irq, action->name)
				   : kthread_create(irq_thread, action, "irq/%d-%s", irq, action->name);
	if (IS_ERR(t))
		return static_cast<int>(PTR_ERR(t));
	const sched_param param = {.sched_priority = secondary ? 49 : 50};
	sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
	action->thread = t;
	wake_up_process(t);
	set_bit(IRQTF_AFFINITY, &action->thread_flags);
	return 0;
}

static int irq_setup_forced_threading(irqaction *action)
{
	if (action->flags & (IRQRF_NO_THREAD | IRQRF_PERCPU | IRQRF_ONESHOT))
		return 0;
	if (action->handler == irq_default_primary_handler)
		return 0;
	action->flags |= IRQRF_ONESHOT;
	if (action->handler && action->thread_fn) {
		auto *sec = static_cast<irqaction *>(kzalloc(sizeof(irqaction), GFP_KERNEL));
		if (!sec)
			return -ENOMEM;
		sec->handler = irq_forced_secondary_handler;
		sec->thread_fn = action->thread_fn;
		sec->dev_id = action->dev_id;
		sec->irq = action->irq;
		sec->name = action->name;
		action->secondary = sec;
	}
	set_bit(IRQTF_FORCED_THREAD, &action->thread_flags);
	action->thread_fn = action->handler;
	action->handler = irq_default_primary_handler;
	return 0;
}

static void stop_action_threads(irqaction *new_action)
{
	if (new_action->thread) {
		task_struct *t = new_action->thread;
		new_action->thread = nullptr;
		kthread_stop(t);
	}
	if (new_action->secondary && new_action->secondary->thread) {
		task_struct *t = new_action->secondary->thread;
		new_action->secondary->thread = nullptr;
		kthread_stop(t);
	}
}

static int __setup_irq(unsigned int irq, irq_desc *desc, irqaction *new_action)
{
	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;

	new_action->irq = irq;
	if (!(new_action->flags & IRQRF_TRIGGER_MASK))
		new_action->flags |= irqd_get_trigger_type(&desc->irq_data);

	bool nested = irq_settings_has(desc, IRQ_NESTED_THREAD);
	int ret;
	if (nested) {
		if (!new_action->thread_fn)
			return -EINVAL;
		new_action->handler = irq_nested_primary_handler;
	} else if (!irq_settings_has(desc, IRQ_NOTHREAD)) {
		ret = irq_setup_forced_threading(new_action);
		if (ret)
			return ret;
	}

	if (new_action->thread_fn && !nested) {
		ret = setup_irq_thread(new_action, irq, false);
		if (ret)
			return ret;
		if (new_action->secondary) {
			ret = setup_irq_thread(new_action->secondary, irq, true);
			if (ret) {
				stop_action_threads(new_action);
				return ret;
			}
		}
	}

	if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
		new_action->flags &= ~IRQRF_ONESHOT;

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);

	if (!desc->action && desc->irq_data.chip->irq_request_resources) {
		ret = desc->irq_data.chip->irq_request_resources(&desc->irq_data);
		if (ret) {
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n",
			       new_action->name, irq, desc->irq_data.chip->name);
			goto out_bus_unlock;
		}
	}

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	{
		irqaction *old = desc->action, **old_ptr = &desc->action;
		unsigned long thread_mask = 0;
		bool shared = false;
		if (old) {
			unsigned int oldtype;
			if (irqd_test(&desc->irq_data, IRQD_DEFAULT_TRIGGER_SET)) {
				oldtype = irqd_get_trigger_type(&desc->irq_data);
			} else {
				oldtype = new_action->flags & IRQRF_TRIGGER_MASK;
				irqd_set_trigger_type(&desc->irq_data, oldtype);
			}
			if (!((old->flags & new_action->flags) & IRQRF_SHARED) ||
			    (oldtype != (new_action->flags & IRQRF_TRIGGER_MASK)) ||
			    ((old->flags ^ new_action->flags) & IRQRF_ONESHOT) ||
			    ((old->flags ^ new_action->flags) & IRQRF_PERCPU)) {
				if (!(new_action->flags & IRQRF_PROBE_SHARED))
					pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
					       new_action->flags, new_action->name, old->flags, old->name);
				ret = -EBUSY;
				goto out_unlock;
			}
			do {
				thread_mask |= old->thread_mask;
				old_ptr = &old->next;
				old = *old_ptr;
			} while (old);
			shared = true;
		}

		if (new_action->flags & IRQRF_ONESHOT) {
			if (thread_mask == ~0UL) {
				ret = -EBUSY;
				goto out_unlock;
			}
			new_action->thread_mask = 1UL << __builtin_ctzl(~thread_mask);
		} else if (new_action->handler == irq_default_primary_handler &&
			   !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
			pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
			ret = -EINVAL;
			goto out_unlock;
		}

		if (!shared) {
			init_waitqueue_head(&desc->wait_for_threads);
			if (new_action->flags & IRQRF_TRIGGER_MASK) {
				ret = __irq_set_trigger(desc, new_action->flags & IRQRF_TRIGGER_MASK);
				if (ret)
					goto out_unlock;
			}
			ret = irq_activate(desc);
			if (ret)
				goto out_unlock;
			istate(desc) &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
			irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
			if (new_action->flags & IRQRF_PERCPU) {
				irqd_set(&desc->irq_data, IRQD_PER_CPU);
				irq_settings_set(desc, IRQ_PER_CPU);
			}
			if (new_action->flags & IRQRF_ONESHOT)
				istate(desc) |= IRQS_ONESHOT;
			if (new_action->flags & IRQRF_NOBALANCING) {
				irq_settings_set(desc, IRQ_NO_BALANCING);
				irqd_set(&desc->irq_data, IRQD_NO_BALANCING);
			}
			if (new_action->flags & IRQRF_NO_SOFTIRQ_CALL)
				irq_settings_set(desc, IRQ_NO_SOFTIRQ_CALL);
			if (!irq_settings_has(desc, IRQ_NOAUTOEN)) {
				irq_startup(desc, true, false);
			} else {
				WARN_ON_ONCE(new_action->flags & IRQRF_SHARED);
				desc->depth = 1;
			}
		}

		*old_ptr = new_action;
		desc->irq_count = 0;
		desc->irqs_unhandled = 0;

		if (shared && (istate(desc) & IRQS_SPURIOUS_DISABLED)) {
			istate(desc) &= ~IRQS_SPURIOUS_DISABLED;
			__enable_irq(desc);
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);
	new_action->dir = nullptr;
	return 0;

out_unlock:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (!desc->action && desc->irq_data.chip->irq_release_resources)
		desc->irq_data.chip->irq_release_resources(&desc->irq_data);
out_bus_unlock:
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);
	stop_action_threads(new_action);
	return ret;
}

int setup_irq(unsigned int irq, irqaction *act)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
		return -EINVAL;
	return __setup_irq(irq, desc, act);
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	if (((irqflags & IRQRF_SHARED) && !dev_id) ||
	    (!(irqflags & IRQRF_SHARED) && (irqflags & IRQRF_COND_SUSPEND)) ||
	    ((irqflags & IRQRF_NO_SUSPEND) && (irqflags & IRQRF_COND_SUSPEND)))
		return -EINVAL;
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || irq_settings_has(desc, IRQ_NOREQUEST))
		return -EINVAL;
	if (WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}
	auto *action = static_cast<irqaction *>(kzalloc(sizeof(irqaction), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = static_cast<unsigned int>(irqflags);
	action->name = devname;
	action->dev_id = dev_id;
	int retval = __setup_irq(irq, desc, action);
	if (retval) {
		kfree(action->secondary);
		kfree(action);
	}
	return retval;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings_has(desc, IRQ_NESTED_THREAD)) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return !ret ? IRQC_IS_NESTED : ret;
	}
	int ret = request_irq(irq, handler, flags, name, dev_id);
	return !ret ? IRQC_IS_HARDIRQ : ret;
}

static irqaction *__free_irq(irq_desc *desc, void *dev_id)
{
	unsigned int irq = desc->irq_data.irq;
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);

	irqaction **action_ptr = &desc->action, *action;
	for (;;) {
		action = *action_ptr;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			chip_bus_sync_unlock(desc);
			mutex_unlock(&desc->request_mutex);
			return nullptr;
		}
		if (action->dev_id == dev_id)
			break;
		action_ptr = &action->next;
	}
	*action_ptr = action->next;
	if (!desc->action) {
		irq_settings_clr(desc, IRQ_DISABLE_UNLAZY);
		irq_shutdown(desc);
	}
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);

	__synchronize_hardirq(desc, true);

	stop_action_threads(action);

	if (!desc->action) {
		chip_bus_lock(desc);
		raw_spin_lock_irqsave(&desc->lock, flags);
		irq_domain_deactivate_irq(&desc->irq_data);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		if (desc->irq_data.chip->irq_release_resources)
			desc->irq_data.chip->irq_release_resources(&desc->irq_data);
		chip_bus_sync_unlock(desc);
	}
	mutex_unlock(&desc->request_mutex);
	kfree(action->secondary);
	action->secondary = nullptr;
	return action;
}

void remove_irq(unsigned int irq, irqaction *act)
{
	irq_desc *desc = irq_to_desc(irq);
	if (desc && !WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
		__free_irq(desc, act->dev_id);
}

const void *free_irq(unsigned int irq, void *dev_id)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
		return nullptr;
	if (WARN_ON(desc->affinity_notify))
		desc->affinity_notify = nullptr;
	irqaction *action = __free_irq(desc, dev_id);
	if (!action)
		return nullptr;
	const char *devname = action->name;
	kfree(action);
	return devname;
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return 0;
	int canrequest = 0;
	if (!irq_settings_has(desc, IRQ_NOREQUEST)) {
		if (!desc->action || (irqflags & desc->action->flags & IRQRF_SHARED))
			canrequest = 1;
	}
	irq_put_desc_unlock(desc, flags);
	return canrequest;
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (irqaction *a = desc->action; a; a = a->next) {
		if (a->dev_id == dev_id) {
			if (a->thread)
				__irq_wake_thread(desc, a);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

// Per-CPU-device interrupts.

int setup_percpu_irq(unsigned int irq, irqaction *act)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_has(desc, IRQ_PER_CPU_DEVID))
		return -EINVAL;
	return __setup_irq(irq, desc, act);
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
			 void *dev_id)
{
	if (!dev_id)
		return -EINVAL;
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || irq_settings_has(desc, IRQ_NOREQUEST) || !irq_settings_has(desc, IRQ_PER_CPU_DEVID))
		return -EINVAL;
	if (flags && flags != IRQRF_TIMER_COMBINATION)
		return -EINVAL;
	auto *action = static_cast<irqaction *>(kzalloc(sizeof(irqaction), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = static_cast<unsigned int>(flags) | IRQRF_PERCPU | IRQRF_NO_SUSPEND;
	action->name = devname;
	action->percpu_dev_id = dev_id;
	int retval = __setup_irq(irq, desc, action);
	if (retval)
		kfree(action);
	return retval;
}

static irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	irqaction *action = desc->action;
	if (!action || action->percpu_dev_id != dev_id) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return nullptr;
	}
	if (!cpumask_empty(desc->percpu_enabled)) {
		WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return nullptr;
	}
	desc->action = nullptr;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return action;
}

void remove_percpu_irq(unsigned int irq, irqaction *act)
{
	irq_desc *desc = irq_to_desc(irq);
	if (desc && irq_settings_has(desc, IRQ_PER_CPU_DEVID))
		__free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void *dev_id)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_has(desc, IRQ_PER_CPU_DEVID))
		return;
	chip_bus_lock(desc);
	kfree(__free_percpu_irq(irq, dev_id));
	chip_bus_sync_unlock(desc);
}
