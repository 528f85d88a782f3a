// The tick counter.
#include <korva/jiffies.h>

// INTERIM (docs/interim.md): nothing advances it until the periodic tick
// exists; tests set it directly.
unsigned long jiffies;
