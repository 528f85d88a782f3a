#pragma once
// Handlers attached to interrupt numbers, soft interrupts and tasklets.
#include <korva/hrtimer_types.h>
#include <korva/irq.h>
#include <korva/kref.h>
#include <korva/preempt.h>
#include <korva/workqueue.h>

struct task_struct;
struct proc_dir_entry;

// Request flags (irqaction.flags).
constexpr unsigned int IRQRF_TRIGGER_MASK = 0x0f;
constexpr unsigned int IRQRF_SHARED = 0x80;
constexpr unsigned int IRQRF_PROBE_SHARED = 0x100;
constexpr unsigned int IRQRF_TIMER = 0x200;
constexpr unsigned int IRQRF_PERCPU = 0x400;
constexpr unsigned int IRQRF_NOBALANCING = 0x800;
constexpr unsigned int IRQRF_IRQPOLL = 0x1000;
constexpr unsigned int IRQRF_ONESHOT = 0x2000;
constexpr unsigned int IRQRF_NO_SUSPEND = 0x4000;
constexpr unsigned int IRQRF_NO_THREAD = 0x10000;
constexpr unsigned int IRQRF_COND_SUSPEND = 0x40000;
constexpr unsigned int IRQRF_NO_SOFTIRQ_CALL = 0x80000;
constexpr unsigned int IRQRF_TIMER_COMBINATION = IRQRF_TIMER | IRQRF_NO_SUSPEND | IRQRF_NO_THREAD;
static_assert(IRQRF_TIMER_COMBINATION == 0x14200);

// irqaction.thread_flags bit numbers.
enum {
	IRQTF_RUNTHREAD = 0,
	IRQTF_WARNED = 1,
	IRQTF_AFFINITY = 2,
	IRQTF_FORCED_THREAD = 3,
};

// An interrupt number that is not connected to anything.
constexpr unsigned int IRQ_NOTCONNECTED = 0x80000000u;

enum {
	IRQC_IS_HARDIRQ = 0,
	IRQC_IS_NESTED = 1,
};

struct irqaction {
	irq_handler_t handler;
	void *dev_id;
	void *percpu_dev_id;
	irqaction *next;
	irq_handler_t thread_fn;
	task_struct *thread;
	irqaction *secondary;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_flags;
	unsigned long thread_mask;
	const char *name;
	proc_dir_entry *dir;
};

irqreturn_t no_action(int irq, void *dev_id);
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long flags, const char *name, void *dev_id);
inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
		       void *dev_id)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			    const char *name, void *dev_id);
int setup_irq(unsigned int irq, irqaction *act);
void remove_irq(unsigned int irq, irqaction *act);
const void *free_irq(unsigned int irq, void *dev_id);
int can_request_irq(unsigned int irq, unsigned long irqflags);
void irq_wake_thread(unsigned int irq, void *dev_id);
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			 const char *devname, void *percpu_dev_id);
inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
			      void *percpu_dev_id)
{
	return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}
int setup_percpu_irq(unsigned int irq, irqaction *act);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void remove_percpu_irq(unsigned int irq, irqaction *act);

// Interrupt control.
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

// Soft interrupts.
enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};
static_assert(RCU_SOFTIRQ == 9);
extern const char *const softirq_to_name[NR_SOFTIRQS];

struct softirq_action {
	void (*action)(softirq_action *);
};

void open_softirq(int nr, void (*action)(softirq_action *));
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void __raise_softirq_irqoff(unsigned int nr);
void softirq_early_init(void);
void softirq_init(void);
void irq_enter(void);
void irq_exit(void);
void local_bh_disable(void);
void local_bh_enable(void);
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
unsigned int local_softirq_pending(void);
// Reports soft interrupts left pending when a CPU wants to stop its tick.
void softirq_check_pending_idle(void);

struct tasklet_struct {
	tasklet_struct *next;
	unsigned long state;
	atomic_t count;
	void (*func)(unsigned long);
	unsigned long data;
};
enum {
	TASKLET_STATE_SCHED = 0,
	TASKLET_STATE_RUN = 1,
	TASKLET_STATE_PENDING = 2,
	TASKLET_STATE_CHAINED = 3,
};
void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(tasklet_struct *t);
void __tasklet_hi_schedule(tasklet_struct *t);
void tasklet_schedule(tasklet_struct *t);
void tasklet_hi_schedule(tasklet_struct *t);
void tasklet_kill(tasklet_struct *t);
void tasklet_disable_nosync(tasklet_struct *t);
void tasklet_disable(tasklet_struct *t);
void tasklet_enable(tasklet_struct *t);
// Only for a CPU that is already off line (its hot-plug teardown).
void tasklet_kill_immediate(tasklet_struct *t, unsigned int cpu);

// A high-resolution timer whose callback runs as a HI_SOFTIRQ tasklet; a
// callback asking for a restart rearms it at its stored expiry and slack.
struct tasklet_hrtimer {
	hrtimer timer;
	tasklet_struct tasklet;
	hrtimer_restart (*function)(hrtimer *);
};
void tasklet_hrtimer_init(tasklet_hrtimer *ttimer, hrtimer_restart (*function)(hrtimer *), clockid_t which_clock,
			  hrtimer_mode mode);

// Autoprobing: probe_irq_on starts every unused probe-able line and returns
// the candidates below 32; the driver makes its device interrupt, then
// probe_irq_off returns the line that fired (0 none, minus the first when
// several did) or probe_irq_mask those below 16 that fired, AND val.
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);
// The settling sleeps of probe_irq_on; tests replace it.
extern void (*irq_probe_sleep)(unsigned int ms);

// Told in process context, from the system work queue, after an
// interrupt's affinity changed. The core fills irq, kref and work.
struct irq_affinity_notify {
	unsigned int irq;
	::kref kref;
	work_struct work;
	void (*notify)(irq_affinity_notify *notify, const cpumask *mask);
	void (*release)(::kref *ref);
};
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify);
