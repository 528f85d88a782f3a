// The platform operation tables. Their defaults are empty hooks; platform
// and hypervisor code fills them in during set-up.
#include <asm/x86_init.h>

x86_init_ops x86_init;
x86_platform_ops x86_platform;
