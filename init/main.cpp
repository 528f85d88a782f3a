// The start-up sequence of the boot processor, the first process's share of
// it and the search for the first user program.
#include "init_args.h"
#include "interim_steps.h"
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/completion.h>
#include <korva/extable.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/kthread.h>
#include <korva/moduleparam.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/radix-tree.h>
#include <korva/random.h>
#include <korva/reboot.h>
#include <korva/sched.h>
#include <korva/sched/signal.h>
#include <korva/smp.h>
#include <korva/gfp.h>
#include <asm/smp.h>
#include <korva/memblock.h>
#include <korva/nodemask.h>
#include <korva/slab.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/system_state.h>
#include <korva/version.h>

system_states system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled;

char *saved_command_line;
char *initcall_command_line;
static char *static_command_line;

void setup_arch(char **cmdline_p);
void setup_per_cpu_areas(void);
void calibrate_delay(void);
void initcall_debug_enable(void);
void do_pre_smp_initcalls(void);
void do_initcalls(void);
void boot_init_stack_canary(void);
void initrd_check_overwritten(void);
extern bool initcall_debug;

// Test images run their suites here; the production image has no tests.
__weak int ktest_boot_run(void) { return -1; }

static void __init setup_command_line(const char *command_line)
{
	size_t len = strlen(boot_command_line) + 1;
	// The early allocator panics when it has nothing.
	auto boot_alloc = [](size_t size) {
		return static_cast<char *>(
			memblock_virt_alloc_try_nid(size, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
	};
	saved_command_line = boot_alloc(len);
	initcall_command_line = boot_alloc(len);
	static_command_line = boot_alloc(strlen(command_line) + 1);
	strcpy(saved_command_line, boot_command_line);
	strcpy(static_command_line, command_line);
}

static void __init mm_init(void)
{
	mem_init();
	kmem_cache_init();
	ptlock_cache_init();
	vmalloc_init();
	ioremap_huge_init();
	init_espfix_bsp();
	pti_init();
}

// Empty on this architecture: the boot processor is number 0, task stacks
// are whole pages (no stack cache) and memory is not encrypted. An
// architecture that needs them overrides these.
__weak void __init smp_setup_processor_id(void) {}
__weak void __init thread_stack_cache_init(void) {}
__weak void __init mem_encrypt_init(void) {}

extern "C" __noreturn void __init start_kernel(void)
{
	char *command_line;

	smp_setup_processor_id();
	cgroup_init_early();

	native_irq_disable();
	early_boot_irqs_disabled = true;
	boot_cpu_init();

	pr_notice("%s", korva_banner);
	setup_arch(&command_line);
	add_device_randomness(command_line, strlen(command_line));
	boot_init_stack_canary();
	// The initial address space's processor mask starts empty; there is
	// no address-space record yet (subsystem 12).
	setup_command_line(command_line);
	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	softirq_early_init();
	smp_prepare_boot_cpu();
	// Until processor bring-up does it: queued or test-and-set raw locks.
	native_pv_lock_init();
	boot_cpu_hotplug_init();

	build_all_zonelists(nullptr);
	page_alloc_init();

	pr_notice("Kernel command line: %s\n", boot_command_line);
	jump_label_init();
	parse_early_param();
	char *after_dashes =
		parse_args("Booting kernel", static_command_line, __start___param,
			   __stop___param - __start___param, -1, -1, nullptr, unknown_bootoption);
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr,
			   set_init_arg);

	setup_log_buf(0);
	vfs_caches_init_early();
	sort_main_extable();
	trap_init();
	mm_init();

	ftrace_init();
	early_trace_init();
	sched_init();

	preempt_disable();
	if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		native_irq_disable();
	radix_tree_init();
	housekeeping_init();
	workqueue_init_early();
	rcu_init();
	trace_init();
	if (initcall_debug)
		initcall_debug_enable();

	early_irq_init();
	init_IRQ();
	tick_init();
	rcu_init_nohz();
	init_timers();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();
	perf_event_init();
	profile_init();
	call_function_init();
	WARN(!irqs_disabled(), "Interrupts were enabled early\n");
	early_boot_irqs_disabled = false;
	native_irq_enable();

	kmem_cache_init_late();
	console_init();
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);
	mem_encrypt_init();
	initrd_check_overwritten();
	setup_per_cpu_pageset();
	numa_policy_init();
	acpi_early_init();
	if (late_time_init)
		late_time_init();
	sched_clock_init();
	calibrate_delay();
	pid_idr_init();
	anon_vma_init();
	// No EFI runtime services in this image.
	thread_stack_cache_init();
	cred_init();
	fork_init();
	proc_caches_init();
	uts_ns_init();
	buffer_init();
	key_init();
	security_init();
	vfs_caches_init();
	pagecache_init();
	signals_init();
	seq_file_init();
	proc_root_init();
	nsfs_init();
	cpuset_init();
	cgroup_init();
	taskstats_init_early();
	delayacct_init();

	check_bugs();
	acpi_subsystem_init();
	arch_post_acpi_subsys_init();
	sfi_init_late();

	void rest_init(void);
	rest_init();
	BUG();
	for (;;)
		;
}

static DECLARE_COMPLETION(kthreadd_done);

static void __init do_basic_setup(void)
{
	cpuset_init_smp();
	shmem_init();
	driver_init();
	init_irq_proc();
	usermodehelper_enable();
	do_initcalls();
}

static void __init kernel_init_freeable(void)
{
	wait_for_completion(&kthreadd_done);
	// From here on allocations may sleep and do I/O.
	gfp_allowed_mask = __GFP_BITS_MASK;
	// INTERIM (docs/interim.md): no PID to keep for Ctrl-Alt-Del (cad_pid)
	// and no allowed memory nodes of the task until PIDs and memory
	// policies exist (issues 10, 13).
	smp_prepare_cpus(setup_max_cpus);

	workqueue_init();
	init_mm_internals();

	do_pre_smp_initcalls();
	lockup_detector_init();

	smp_init();
	sched_init_smp();

	page_alloc_init_late();

	do_basic_setup();

	// INTERIM (docs/interim.md): "/dev/console" needs the file system
	// (subsystem 13); without it there are no standard descriptors, and
	// "/init" is never found, so the root file system is prepared.
	if (!ramdisk_execute_command)
		ramdisk_execute_command = "/init";
	ramdisk_execute_command = nullptr;
	prepare_namespace();

	integrity_load_keys();
	// load_default_modules: the default I/O scheduler is built in.

	// Test images run their suites once every level has run. The threads
	// the suites start are reaped as soon as they exit.
	current->sighand->action[SIGCHLD - 1].sa_handler = SIG_IGN;
	int failed = ktest_boot_run();
	current->sighand->action[SIGCHLD - 1].sa_handler = SIG_DFL;
	if (failed >= 0)
		arch_emergency_exit(failed ? 1 : 0);
}

// INTERIM (docs/interim.md): there is no program loader (subsystem 23): the
// first program's place reports what would run, with its arguments and
// environment, and powers the machine off. Without a way to power off (no
// ACPI) the machine ends through the emulator's exit port instead.
static int run_init_process(const char *init_filename)
{
	argv_init[0] = init_filename;
	pr_info("Run %s as init process\n", init_filename);
	for (int i = 0; argv_init[i]; i++)
		pr_info("  with argument: %s\n", argv_init[i]);
	for (int i = 0; envp_init[i]; i++)
		pr_info("  with environment: %s\n", envp_init[i]);
	pr_notice("Start-up has run every step that is built; stopping.\n");
	kernel_power_off();
	arch_emergency_exit(0);
}

static int try_to_run_init_process(const char *init_filename)
{
	int ret = run_init_process(init_filename);
	if (ret && ret != -2)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n",
		       init_filename, ret);
	return ret;
}

static int kernel_init(void *)
{
	kernel_init_freeable();
	async_synchronize_full();
	ftrace_free_init_mem();
	jump_label_invalidate_initmem();
	free_initmem();
	if (rodata_enabled)
		mark_readonly();
	else
		pr_info("Kernel memory protection disabled.\n");
	pti_finalize();
	system_state = SYSTEM_RUNNING;
	numa_policy_init();
	rcu_end_inkernel_boot();

	// Start-up's length, for the benchmark tables.
	extern u64 startup_tsc;
	pr_info("Start-up took %llu time-stamp counts from startup_64 to the first program\n",
		static_cast<unsigned long long>(rdtsc() - startup_tsc));

	if (ramdisk_execute_command) {
		int ret = run_init_process(ramdisk_execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}
	if (execute_command) {
		int ret = run_init_process(execute_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", execute_command, ret);
	}
	if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
	    !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
		return 0;
	panic("No working init found.  Try passing init= option to kernel. "
	      "See Korva Documentation/admin-guide/init.rst for guidance.");
}

constexpr int CPUHP_ONLINE = 201;
void cpu_startup_entry(int state);

void rest_init(void)
{
	rcu_scheduler_starting();
	int pid = kernel_thread(kernel_init, nullptr, CLONE_FS);
	task_struct *tsk = find_task_by_pid_ns(pid, nullptr);
	set_cpus_allowed_ptr(tsk, cpumask_of(smp_processor_id()));
	numa_policy_init();
	pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
	kthreadd_task = find_task_by_pid_ns(pid, nullptr);
	system_state = SYSTEM_SCHEDULING;
	complete(&kthreadd_done);
	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
}
