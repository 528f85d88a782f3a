// INTERIM (docs/interim.md): the tick counter until the time-keeping code
// owns it; it stays where it is set.
#include <korva/jiffies.h>

unsigned long jiffies;
