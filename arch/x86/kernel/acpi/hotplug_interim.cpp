// INTERIM (docs/interim.md): what hot-plug asks of the ACPI interpreter,
// which is not built: no device has an I/O APIC id, a "_UID", a _PDC or a
// proximity domain to evaluate.
#include <korva/acpi.h>
#include <korva/compiler.h>
#include <korva/errno.h>
#include <korva/nodemask.h>

__weak int acpi_get_ioapic_id(acpi_handle, u32, u64 *) { return -1; }
__weak int acpi_evaluate_integer(acpi_handle, const char *, void *, unsigned long long *) { return -ENODEV; }
__weak void acpi_processor_set_pdc(acpi_handle) {}
__weak int acpi_get_node(acpi_handle) { return NUMA_NO_NODE; }
