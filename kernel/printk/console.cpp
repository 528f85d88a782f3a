// Consoles: the registered list, selection by "console=", the console lock
// and the loop that prints new records on every enabled console.
#include "internal.h"
#include <korva/atomic.h>
#include <korva/bug.h>
#include <korva/console.h>
#include <korva/cpuhotplug.h>
#include <korva/cpumask.h>
#include <korva/ctype.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/sections.h>
#include <korva/semaphore.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/system_state.h>
#include <korva/task_interim.h>

console *console_drivers;
console *early_console;
static console *exclusive_console;

int oops_in_progress;
bool ignore_loglevel;
static int console_msg_format;
static int keep_bootcon;
bool console_suspend_enabled = true;
atomic_t ignore_console_lock_warning;

constexpr int MAX_CMDLINECONSOLES = 8;
struct console_cmdline {
	char name[16];
	int index;
	char *options;
};
static struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
static int preferred_console = -1;
int console_set_on_cmdline;


// Serialises console output and the console list. Its inner lock is taken
// inside the printk-safe context so that a message from the semaphore code
// itself cannot recurse into it.
static DEFINE_SEMAPHORE(console_sem);
static int console_locked, console_suspended;

static void down_console_sem(void) { down(&console_sem); }

static int down_trylock_console_sem(void)
{
	unsigned long flags;
	local_irq_save(flags);
	__printk_safe_enter();
	int busy = down_trylock(&console_sem);
	__printk_safe_exit();
	local_irq_restore(flags);
	return busy;
}

static void up_console_sem(void)
{
	unsigned long flags;
	local_irq_save(flags);
	__printk_safe_enter();
	up(&console_sem);
	__printk_safe_exit();
	local_irq_restore(flags);
}

// Consoles sleep-lock in this configuration, so printing is done only where
// the caller may sleep. Before the scheduler runs, the start-up flow keeps
// its initial preemption level (1), sometimes with interrupts off, and
// nothing else can run or contend for the lock: it may print too.
bool console_may_print_here(void)
{
	if (preempt_count() == 0 && !irqs_disabled())
		return true;
	return system_state == SYSTEM_BOOTING && preempt_count() == 1;
}

void console_lock(void)
{
	down_console_sem();
	if (console_suspended)
		return;
	console_locked = 1;
}

int console_trylock(void)
{
	if (down_trylock_console_sem())
		return 0;
	if (console_suspended) {
		up_console_sem();
		return 0;
	}
	console_locked = 1;
	return 1;
}

int console_trylock_for_printk(void) { return console_trylock(); }

int is_console_locked(void) { return console_locked; }

void console_conditional_schedule(void) {}

static bool have_anytime_console(void)
{
	for (console *con = console_drivers; con; con = con->next)
		if ((con->flags & CON_ENABLED) && (con->flags & CON_ANYTIME))
			return true;
	return false;
}

static bool can_use_console(void)
{
	return cpu_online(smp_processor_id()) || have_anytime_console();
}

// Set once a real console has taken over from the boot consoles, which are
// about to be dropped: they usually drive the same port, so from then on
// they print nothing (every line would otherwise show twice).
static bool bootcon_handed_over;

static void call_console_drivers(const char *ext_text, size_t ext_len, const char *text,
				 size_t len)
{
	if (!console_drivers)
		return;
	for (console *con = console_drivers; con; con = con->next) {
		if (exclusive_console && con != exclusive_console)
			continue;
		if (!(con->flags & CON_ENABLED))
			continue;
		if ((con->flags & CON_BOOT) && bootcon_handed_over)
			continue;
		if (!con->write)
			continue;
		if (!cpu_online(smp_processor_id()) && !(con->flags & CON_ANYTIME))
			continue;
		if (con->flags & CON_EXTENDED)
			con->write(con, ext_text, static_cast<unsigned>(ext_len));
		else
			con->write(con, text, static_cast<unsigned>(len));
	}
}

static bool suppress_message_printing(int level)
{
	return level >= console_loglevel && !ignore_loglevel;
}

void console_unlock(void)
{
	static char ext_text[CONSOLE_EXT_LOG_MAX];
	static char text[LOG_LINE_MAX + PREFIX_MAX];

	if (console_suspended) {
		up_console_sem();
		return;
	}

	for (;;) {
		if (!can_use_console()) {
			console_locked = 0;
			up_console_sem();
			return;
		}

		for (;;) {
			size_t ext_len = 0, len = 0;
			unsigned long flags;
			logbuf_lock_irqsave(flags);
			if (console_seq < log_first_seq) {
				len = sprintf(text, "** %llu printk messages dropped **\n",
					      static_cast<unsigned long long>(log_first_seq - console_seq));
				console_seq = log_first_seq;
				console_idx = log_first_idx;
			}
			const printk_log *msg = nullptr;
			for (; console_seq != log_next_seq; console_idx = log_next(console_idx), console_seq++) {
				msg = log_from_idx(console_idx);
				if (!suppress_message_printing(msg->level))
					break;
				msg = nullptr;
			}
			if (!msg) {
				// Records may have been skipped after a drop line.
				if (len) {
					logbuf_unlock_irqrestore(flags);
					if (!in_irq() && !in_nmi())
						call_console_drivers(text, len, text, len);
					continue;
				}
				logbuf_unlock_irqrestore(flags);
				break;
			}
			if (exclusive_console && console_seq >= exclusive_console_stop_seq)
				exclusive_console = nullptr;

			len += msg_print_text(msg, console_msg_format & 1, text + len, sizeof(text) - len);
			if (nr_ext_console_drivers) {
				ext_len = msg_print_ext_header(ext_text, sizeof(ext_text), msg, console_seq);
				ext_len += msg_print_ext_body(ext_text + ext_len, sizeof(ext_text) - ext_len,
							      log_dict(msg), msg->dict_len, log_text(msg),
							      msg->text_len);
			}
			console_idx = log_next(console_idx);
			console_seq++;
			logbuf_unlock_irqrestore(flags);

			// Hard-interrupt and NMI context consume the record unwritten.
			if (in_irq() || in_nmi())
				continue;
			migrate_disable();
			call_console_drivers(ext_text, ext_len, text, len);
			migrate_enable();
		}

		console_locked = 0;
		up_console_sem();

		bool retry;
		{
			logbuf_guard g;
			retry = console_seq != log_next_seq;
		}
		if (!retry || !console_trylock())
			return;
	}
}

void console_unblank(void)
{
	if (in_irq() || in_nmi())
		return;
	if (oops_in_progress) {
		if (down_trylock_console_sem() != 0)
			return;
	} else {
		console_lock();
	}
	console_locked = 1;
	for (console *c = console_drivers; c; c = c->next)
		if ((c->flags & CON_ENABLED) && c->unblank)
			c->unblank();
	console_unlock();
}

void console_flush_on_panic(void)
{
	// Print even if another holder owns the lock: it may never let go.
	console_trylock();
	console_unlock();
}

tty_driver *console_device(int *index)
{
	tty_driver *driver = nullptr;
	console_lock();
	for (console *c = console_drivers; c; c = c->next) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_unlock();
	return driver;
}

void console_stop(console *con)
{
	console_lock();
	con->flags &= ~CON_ENABLED;
	console_unlock();
}

void console_start(console *con)
{
	console_lock();
	con->flags |= CON_ENABLED;
	console_unlock();
}

void suspend_console(void)
{
	if (!console_suspend_enabled)
		return;
	pr_info("Suspending console(s) (use no_console_suspend to debug)\n");
	console_lock();
	console_suspended = 1;
	up_console_sem();
}

void resume_console(void)
{
	if (!console_suspend_enabled)
		return;
	down_console_sem();
	console_suspended = 0;
	console_unlock();
}

static int __add_preferred_console(const char *name, int idx, char *options)
{
	int i;
	for (i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
		if (strcmp(console_cmdline[i].name, name) == 0 && console_cmdline[i].index == idx) {
			preferred_console = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	preferred_console = i;
	strlcpy(console_cmdline[i].name, name, sizeof(console_cmdline[i].name));
	console_cmdline[i].options = options;
	console_cmdline[i].index = idx;
	return 0;
}

int add_preferred_console(const char *name, int idx, char *options)
{
	return __add_preferred_console(name, idx, options);
}

static int __init console_setup(char *str)
{
	char buf[20];

	if (str[0] == 0 || strcmp(str, "null") == 0) {
		__add_preferred_console("ttynull", 0, nullptr);
		return 1;
	}
	if (str[0] >= '0' && str[0] <= '9') {
		strcpy(buf, "ttyS");
		strlcpy(buf + 4, str, sizeof(buf) - 4);
	} else {
		strlcpy(buf, str, sizeof(buf));
	}
	char *options = strchr(str, ',');
	if (options)
		*(options++) = 0;
	char *s;
	for (s = buf; *s; s++)
		if (isdigit(*s) || *s == ',')
			break;
	int idx = static_cast<int>(simple_strtoul(s, nullptr, 10));
	*s = 0;

	__add_preferred_console(buf, idx, options);
	console_set_on_cmdline = 1;
	return 1;
}
__setup("console=", console_setup);

static int __init console_msg_format_setup(char *str)
{
	if (!strcmp(str, "syslog"))
		console_msg_format = 1;
	if (!strcmp(str, "default"))
		console_msg_format = 0;
	return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

static int __init console_suspend_disable(char *)
{
	console_suspend_enabled = false;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);

static int __init keep_bootcon_setup(char *)
{
	keep_bootcon = 1;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int __init ignore_loglevel_setup(char *)
{
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

static int try_enable_new_console(console *newcon, bool *has_preferred)
{
	int i;
	struct console_cmdline *c;
	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			if (strcmp(c->name, newcon->name) != 0)
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = static_cast<short>(c->index);
			if (newcon->setup && newcon->setup(newcon, c->options) != 0)
				break;
		}
		newcon->flags |= CON_ENABLED;
		if (i == preferred_console) {
			newcon->flags |= CON_CONSDEV;
			*has_preferred = true;
		}
		return 0;
	}
	return -ENOENT;
}

void register_console(console *newcon)
{
	static bool has_preferred;
	console *bcon = nullptr;

	for (console *c = console_drivers; c; c = c->next) {
		if (c == newcon) {
			WARN(1, "console '%s%d' already registered\n", c->name, c->index);
			return;
		}
	}

	if (console_drivers && (newcon->flags & CON_BOOT)) {
		for (console *c = console_drivers; c; c = c->next) {
			if (!(c->flags & CON_BOOT)) {
				pr_info("Too late to register bootconsole %s%d\n", newcon->name,
					newcon->index);
				return;
			}
		}
	}

	if (console_drivers && (console_drivers->flags & CON_BOOT))
		bcon = console_drivers;

	if (!has_preferred || bcon || !console_drivers)
		has_preferred = preferred_console >= 0;

	if (!has_preferred) {
		if (newcon->index < 0)
			newcon->index = 0;
		if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
			newcon->flags |= CON_ENABLED;
			if (newcon->device) {
				newcon->flags |= CON_CONSDEV;
				has_preferred = true;
			}
		}
	}

	try_enable_new_console(newcon, &has_preferred);

	if (!(newcon->flags & CON_ENABLED))
		return;

	// The boot console already showed what would be replayed.
	if (bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
		newcon->flags &= ~CON_PRINTBUFFER;

	console_lock();
	if (bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon)
		bootcon_handed_over = true;
	if ((newcon->flags & CON_CONSDEV) || !console_drivers) {
		newcon->next = console_drivers;
		console_drivers = newcon;
		if (newcon->next)
			newcon->next->flags &= ~CON_CONSDEV;
	} else {
		newcon->next = console_drivers->next;
		console_drivers->next = newcon;
	}

	if (newcon->flags & CON_EXTENDED)
		if (!nr_ext_console_drivers++)
			pr_info("printk: continuation disabled due to ext consoles, expect more fragments in /dev/kmsg\n");

	if (newcon->flags & CON_PRINTBUFFER) {
		logbuf_guard g;
		exclusive_console = newcon;
		exclusive_console_stop_seq = console_seq;
		console_seq = syslog_seq;
		console_idx = syslog_idx;
	}
	console_unlock();
	pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "",
		newcon->name, newcon->index);

	if (bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon) {
		for (console *c = console_drivers; c;) {
			console *next = c->next;
			if (c->flags & CON_BOOT)
				unregister_console(c);
			c = next;
		}
	}
}

int unregister_console(console *con)
{
	int res = 1;
	pr_info("%sconsole [%s%d] disabled\n", (con->flags & CON_BOOT) ? "boot" : "", con->name,
		con->index);

	console_lock();
	for (console **pp = &console_drivers; *pp; pp = &(*pp)->next) {
		if (*pp == con) {
			*pp = con->next;
			res = 0;
			break;
		}
	}
	if (!res && (con->flags & CON_EXTENDED))
		nr_ext_console_drivers--;
	if (console_drivers && (con->flags & CON_CONSDEV))
		console_drivers->flags |= CON_CONSDEV;
	con->flags &= ~CON_ENABLED;
	console_unlock();
	return res;
}

void __init console_init(void)
{
	for (initcall_entry_t *e = __con_initcall_start; e < __con_initcall_end; e++)
		initcall_from_entry(e)();
}

// A CPU that went away, or came up, may have left records unprinted.
static int console_cpu_notify(unsigned int)
{
	if (!cpuhp_tasks_frozen && console_trylock())
		console_unlock();
	return 0;
}

static bool in_init_memory(const void *p)
{
	return p >= static_cast<const void *>(__init_begin) && p < static_cast<const void *>(__init_end);
}

static int __init printk_late_init(void)
{
	for (console *con = console_drivers; con;) {
		console *next = con->next;
		if ((con->flags & CON_BOOT) &&
		    (in_init_memory(con) || in_init_memory(reinterpret_cast<const void *>(con->write)) ||
		     in_init_memory(reinterpret_cast<const void *>(con->read)) ||
		     in_init_memory(reinterpret_cast<const void *>(con->device)) ||
		     in_init_memory(reinterpret_cast<const void *>(con->unblank)) ||
		     in_init_memory(con->data))) {
			pr_warn("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
				con->name, con->index);
			unregister_console(con);
		}
		con = next;
	}
	int ret = cpuhp_setup_state_nocalls(CPUHP_PRINTK_DEAD, "printk:dead", nullptr,
					    console_cpu_notify);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "printk:online", console_cpu_notify,
					nullptr);
	WARN_ON(ret < 0);
	return 0;
}
late_initcall(printk_late_init);
