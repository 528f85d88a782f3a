// The ACPI global lock: a word in the FACS shared with the firmware, taken
// and released by compare-and-exchange.
#include <korva/acpi.h>

// The lock word: bit 0 pending, bit 1 owned. Taking an owned lock records
// that we wait (pending); the firmware then signals its release.
int __acpi_acquire_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), val;
	do {
		val = (old & ~3u) + 2u + ((old >> 1) & 1u);
	} while (!__atomic_compare_exchange_n(lock, &old, val, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
	return (val & 3u) < 3 ? -1 : 0;
}

int __acpi_release_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), val;
	do {
		val = old & ~3u;
	} while (!__atomic_compare_exchange_n(lock, &old, val, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
	return static_cast<int>(old & 1u);
}
