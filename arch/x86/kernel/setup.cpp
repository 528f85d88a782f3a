// Architecture set-up.
//
// INTERIM (docs/interim.md): only the early option pass runs here; the
// memory map, memblock, page tables and firmware tables come with the
// architecture set-up issue.
#include <asm/setup.h>
#include <korva/init.h>
#include <korva/mm_init.h>
#include <korva/string.h>

static char command_line[COMMAND_LINE_SIZE] __initdata;

const char *__init setup_arch_interim(void)
{
	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_param();
	x86_memory_setup();
	return command_line;
}
