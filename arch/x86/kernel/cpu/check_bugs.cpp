// The start-up step that identifies the boot processor fully and fixes the
// mitigations before any other processor starts.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/fpu/internal.h>
#include <asm/setup.h>
#include <asm/bugs_runtime.h>
#include <korva/cpu_smt.h>
#include <korva/init.h>

extern char boot_command_line[];

void __init check_bugs(void)
{
	spec_cmdline = boot_command_line;
	identify_boot_cpu();
	cpu_smt_check_topology();
	fpu__init_check_bugs();

	cpu_select_mitigations();

	alternative_instructions();
	// INTERIM (docs/interim.md): the first 2 MiB of the direct map are not
	// split into 4 KiB pages: there are no page-attribute changes yet, and
	// the interim direct map never uses 1 GiB pages near them.
}
