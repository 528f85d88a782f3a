// Root domains and scheduling domains.
#include "sched.h"

void init_defrootdomain(void) {}
