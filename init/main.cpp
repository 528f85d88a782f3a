// The start-up sequence of the boot processor.
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/extable.h>
#include <korva/init.h>
#include <korva/mm_init.h>
#include <korva/printk.h>
#include <korva/radix-tree.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/version.h>

enum system_states : int {
	SYSTEM_BOOTING,
	SYSTEM_SCHEDULING,
	SYSTEM_RUNNING,
	SYSTEM_HALT,
	SYSTEM_POWER_OFF,
	SYSTEM_RESTART,
};
system_states system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled;

char *saved_command_line;
static char *initcall_command_line;
static char *static_command_line;

#include <korva/reboot.h>
void apply_string_alternatives(void);

// INTERIM (docs/interim.md): runs the start-up function without blacklist,
// tracing or the preemption and interrupt-state checks, which need the
// parameter tables, trace points and scheduler state that do not exist yet.
int do_one_initcall(initcall_t fn)
{
	return fn();
}

// INTERIM (docs/interim.md): the early entries and levels 0 to 7 run straight
// from start_kernel with interrupts off, with no first process and no
// per-level parameter pass; there are no other processors to bring up between
// the early part and level 0.
static void __init do_initcalls_interim(void)
{
	for (initcall_entry_t *entry = __initcall_start; entry < __initcall_end; entry++)
		do_one_initcall(initcall_from_entry(entry));
}

// Test images run their suites here; the production image has no tests.
__weak int ktest_boot_run(void) { return -1; }

static void __init setup_command_line(const char *command_line)
{
	size_t len = strlen(boot_command_line) + 1;
	saved_command_line = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	initcall_command_line = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	static_command_line = static_cast<char *>(kmalloc(strlen(command_line) + 1, GFP_KERNEL));
	if (!saved_command_line || !initcall_command_line || !static_command_line)
		panic("%s: failed to allocate the command-line copies", __func__);
	strcpy(saved_command_line, boot_command_line);
	strcpy(static_command_line, command_line);
}

extern "C" __noreturn void __init start_kernel(void)
{
	local_irq_disable();
	early_boot_irqs_disabled = true;

	pr_notice("%s", korva_banner);
	const char *command_line = setup_arch_interim();
	setup_command_line(command_line);
	build_all_zonelists(nullptr);
	page_alloc_init();
	sort_main_extable();
	pr_notice("Kernel command line: %s\n", boot_command_line);
	mem_init();
	radix_tree_init();

	// INTERIM (docs/interim.md): the rest of the sequence arrives with the
	// subsystems it calls; until then start-up ends here, after the one
	// piece of text patching that exists.
	apply_string_alternatives();
	setup_per_cpu_pageset();
	page_alloc_init_late();
	do_initcalls_interim();
	int failed = ktest_boot_run();
	if (failed >= 0)
		arch_emergency_exit(failed ? 1 : 0);
	pr_notice("Start-up has run every step that is built; stopping.\n");
	arch_emergency_exit(0);
}
