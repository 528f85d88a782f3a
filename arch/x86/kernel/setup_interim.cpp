// INTERIM (docs/interim.md): weak stand-ins for the architecture set-up
// steps of subsystems that are not built yet. The owner defines the real
// function, which takes precedence, and deletes the stand-in here.
#include "setup_interim.h"
#include <korva/compiler.h>

// Interrupt controllers (issue 11): the I/O APIC register mappings.
__weak void io_apic_init_mappings(void) {}
