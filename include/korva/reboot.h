#pragma once
#include <korva/compiler.h>

// Ends the machine at once with a status for whoever runs it.
__noreturn void arch_emergency_exit(int code);
