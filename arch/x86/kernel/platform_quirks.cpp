// Early platform quirks, applied before start_kernel.
//
// INTERIM (docs/interim.md): only the PC sub-architecture exists here; the
// legacy-device table and the MID platform set-up come with architecture
// set-up.
#include <asm/setup.h>
#include <korva/init.h>

void __init x86_early_init_platform_quirks(void) {}
