// Boot-time choice of the block copy and fill routines.
//
// INTERIM (docs/interim.md): stands in for the alternative-instruction
// patcher and the CPU-feature flags until they exist. ERMS comes straight from
// CPUID; the synthetic "fast string" flag is not known yet, so without ERMS
// the unpatched "orig" forms stay.
#include <asm/processor.h>
#include <korva/init.h>
#include <korva/string.h>

extern "C" {
extern u8 memcpy_patch_site[5], memset_patch_site[5], memmove_patch_site[5];
void *memcpy_erms(void *, const void *, size_t);
void *memset_erms(void *, int, size_t);
void *memmove_erms(void *, const void *, size_t);
}

static void write_jump(u8 *site, const void *target)
{
	long rel = reinterpret_cast<long>(target) - reinterpret_cast<long>(site + 5);
	u8 insn[5] = {0xe9, static_cast<u8>(rel), static_cast<u8>(rel >> 8),
		      static_cast<u8>(rel >> 16), static_cast<u8>(rel >> 24)};
	// The sites are only ever executed by this processor so far; x86 keeps
	// its instruction stream coherent with these stores.
	for (int i = 0; i < 5; i++)
		reinterpret_cast<volatile u8 *>(site)[i] = insn[i];
}

bool boot_cpu_has_erms(void)
{
	if (cpuid(0).eax < 7)
		return false;
	return cpuid_count(7, 0).ebx & (1u << 9);
}

void __init apply_string_alternatives(void)
{
	if (!boot_cpu_has_erms())
		return;
	write_jump(memcpy_patch_site, reinterpret_cast<const void *>(memcpy_erms));
	write_jump(memset_patch_site, reinterpret_cast<const void *>(memset_erms));
	write_jump(memmove_patch_site, reinterpret_cast<const void *>(memmove_erms));
}
