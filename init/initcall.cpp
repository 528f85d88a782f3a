// Running start-up functions: one at a time with its state checked, the
// levels in order with the command line parsed again before each.
#include "init_args.h"
#include "interim_steps.h"
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/kallsyms.h>
#include <korva/list.h>
#include <korva/memblock.h>
#include <korva/moduleparam.h>
#include <korva/nodemask.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/tracepoint.h>

bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

tracepoint __tracepoint_initcall_level = {"initcall_level", {}};
tracepoint __tracepoint_initcall_start = {"initcall_start", {}};
tracepoint __tracepoint_initcall_finish = {"initcall_finish", {}};

static void trace_initcall_level(const char *level)
{
	trace_call_probes(__tracepoint_initcall_level, level);
}

static void trace_initcall_start(initcall_t fn)
{
	// Probes run with preemption disabled.
	preempt_guard guard;
	trace_call_probes(__tracepoint_initcall_start, fn);
}

static void trace_initcall_finish(initcall_t fn, int ret)
{
	preempt_guard guard;
	trace_call_probes(__tracepoint_initcall_finish, fn, ret);
}

struct blacklist_entry {
	list_head next;
	char *buf;
};

static LIST_HEAD(blacklisted_initcalls);

static void *__init boot_alloc(size_t size)
{
	return memblock_virt_alloc_try_nid_nopanic(size, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

// The value stays whole on the command line: the word also reaches the
// first program's environment, so the names are copied out, not cut apart.
static int __init initcall_blacklist(char *str)
{
	while (str) {
		const char *comma = strchr(str, ',');
		size_t n = comma ? static_cast<size_t>(comma - str) : strlen(str);
		pr_debug("blacklisting initcall %.*s\n", static_cast<int>(n), str);
		// Options are parsed before the slab caches exist: the entries
		// come from boot memory and are kept for good.
		auto *entry = static_cast<blacklist_entry *>(boot_alloc(sizeof(blacklist_entry)));
		char *buf = entry ? static_cast<char *>(boot_alloc(n + 1)) : nullptr;
		if (!buf) {
			pr_err("Failed to allocate memory to blacklist initcall %.*s\n", static_cast<int>(n),
			       str);
			break;
		}
		memcpy(buf, str, n);
		buf[n] = '\0';
		entry->buf = buf;
		list_add(&entry->next, &blacklisted_initcalls);
		str = comma ? const_cast<char *>(comma) + 1 : nullptr;
	}
	return 0;
}
__setup("initcall_blacklist=", initcall_blacklist);

static bool initcall_blacklisted(initcall_t fn)
{
	if (list_empty(&blacklisted_initcalls))
		return false;

	char fn_name[KSYM_SYMBOL_LEN];
	sprint_symbol_no_offset(fn_name, reinterpret_cast<unsigned long>(fn));
	// A module name in brackets may follow the function name.
	strreplace(fn_name, ' ', '\0');

	blacklist_entry *entry;
	list_for_each_entry(entry, &blacklisted_initcalls, &blacklist_entry::next) {
		if (!strcmp(fn_name, entry->buf)) {
			pr_debug("initcall %s blacklisted\n", fn_name);
			return true;
		}
	}
	return false;
}

static void trace_initcall_start_cb(void *data, initcall_t fn)
{
	auto *calltime = static_cast<ktime_t *>(data);
	printk(KERN_DEBUG "calling  %pS @ %i\n", fn, current->pid);
	*calltime = ktime_get();
}

static void trace_initcall_finish_cb(void *data, initcall_t fn, int ret)
{
	auto *calltime = static_cast<ktime_t *>(data);
	ktime_t delta = ktime_get() - *calltime;
	printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", fn, ret,
	       static_cast<long long>(delta >> 10));
}

static ktime_t initcall_calltime;

void __init initcall_debug_enable(void)
{
	int ret = tracepoint_probe_register(&__tracepoint_initcall_start,
					    reinterpret_cast<void *>(trace_initcall_start_cb),
					    &initcall_calltime);
	ret |= tracepoint_probe_register(&__tracepoint_initcall_finish,
					 reinterpret_cast<void *>(trace_initcall_finish_cb),
					 &initcall_calltime);
	if (ret)
		pr_warn("Failed to register initcall tracepoints\n");
}

int do_one_initcall(initcall_t fn)
{
	int count = preempt_count();
	char msgbuf[64];

	if (initcall_blacklisted(fn))
		return -EPERM;

	trace_initcall_start(fn);
	int ret = fn();
	trace_initcall_finish(fn, ret);

	msgbuf[0] = 0;
	if (preempt_count() != count) {
		strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		preempt_count_set(count);
	}
	if (irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		native_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pS returned with %s\n", fn, msgbuf);
	return ret;
}

static initcall_entry_t *initcall_levels[] __initdata = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start,
	__initcall4_start, __initcall5_start, __initcall6_start, __initcall7_start,
	__initcall_end,
};

static const char *initcall_level_names[] __initdata = {
	"pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

extern char *saved_command_line;
extern char *initcall_command_line;

static void __init do_initcall_level(int level)
{
	// Parsing cuts the text in place, so each level gets a fresh copy.
	strcpy(initcall_command_line, saved_command_line);
	parse_args(initcall_level_names[level], initcall_command_line, __start___param,
		   __stop___param - __start___param, level, level, nullptr, repair_env_string);

	trace_initcall_level(initcall_level_names[level]);
	for (initcall_entry_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		do_one_initcall(initcall_from_entry(fn));
}

void __init do_initcalls(void)
{
	for (int level = 0; level < static_cast<int>(ARRAY_SIZE(initcall_levels)) - 1; level++)
		do_initcall_level(level);
}

void __init do_pre_smp_initcalls(void)
{
	trace_initcall_level("early");
	for (initcall_entry_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(initcall_from_entry(fn));
}
