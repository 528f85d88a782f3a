// INTERIM (docs/interim.md): the kernel keeps the demand-built early direct
// map instead of page tables for all memory; the fixed-address and early
// temporary mappings are not set up.
#include <korva/init.h>

extern unsigned long max_pfn;
unsigned long max_pfn_mapped;

void __init early_ioremap_init(void) {}
void __init early_alloc_pgt_buf(void) {}
void __init cleanup_highmap(void) {}

void __init init_mem_mapping(void)
{
	// Every frame below the end of RAM is reachable through the early map.
	max_pfn_mapped = max_pfn;
}
