// INTERIM (docs/interim.md): what boot and hot-plug ask of the ACPI
// interpreter, which is not built: no device has an I/O APIC id, a "_UID",
// a _PDC or a proximity domain to evaluate; no interrupt link is steered
// away from the SCI; no machine is on the table black list.
#include <korva/acpi.h>
#include <korva/compiler.h>
#include <korva/errno.h>
#include <korva/nodemask.h>

__weak int acpi_get_ioapic_id(acpi_handle, u32, u64 *) { return -1; }
__weak int acpi_evaluate_integer(acpi_handle, const char *, void *, unsigned long long *) { return -ENODEV; }
__weak void acpi_processor_set_pdc(acpi_handle) {}
__weak int acpi_get_node(acpi_handle) { return NUMA_NO_NODE; }
__weak void acpi_penalize_sci_irq(int, int, int) {}
__weak int acpi_blacklisted(void) { return 0; }
