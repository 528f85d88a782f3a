// The page attribute table: the boot processor decides whether it is used
// and fills the translation tables; every other processor copies the same
// register value while the MTRRs are set (the cache-disabled window).
#include <asm/pat.h>
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "x86/PAT: " fmt

pat_state pat_setup;

// Before the table is set up only PWT and PCD count, and the firmware's
// register is not trusted to hold anything but its power-on value: every
// mode other than WB and UC falls back to UC-.
u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM] = {
	0,				    // WB
	_PAGE_CACHE_PCD,		    // WC
	_PAGE_CACHE_PCD,		    // UC-
	_PAGE_CACHE_PCD | _PAGE_CACHE_PWT, // UC
	_PAGE_CACHE_PCD,		    // WT
	_PAGE_CACHE_PCD,		    // WP
};
u8 __pte2cachemode_tbl[8] = {
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
};

const char *cattr_name(unsigned int mode)
{
	static const char *const names[] = {"write-back",	 "write-combining", "uncached-minus",
					    "uncached",		 "write-through",   "write-protected"};
	return mode < ARRAY_SIZE(names) ? names[mode] : "broken";
}

bool pat_enabled(void) { return pat_setup.initialized; }

void pat_disable(const char *reason)
{
	if (pat_setup.disabled)
		return;
	if (pat_setup.boot_cpu_done) {
		WARN_ONCE(1, "x86/PAT: PAT cannot be disabled after initialization\n");
		return;
	}
	pat_setup.disabled = true;
	pr_info("%s\n", reason);
}

static int __init nopat(char *)
{
	pat_disable("PAT support disabled.");
	return 0;
}
early_param("nopat", nopat);

void update_cache_mode_entry(unsigned int entry, page_cache_mode mode)
{
	// Slot 0 is what an entry without cache bits gets: it must stay WB.
	BUG_ON(!entry && mode != _PAGE_CACHE_MODE_WB);
	__pte2cachemode_tbl[entry] = mode;
	__cachemode2pte_tbl[mode] = static_cast<u16>(((entry & 1) ? _PAGE_CACHE_PWT : 0) |
						     ((entry & 2) ? _PAGE_CACHE_PCD : 0) |
						     ((entry & 4) ? _PAGE_CACHE_PAT : 0));
}

// The processor's type code of a slot byte, as a cache mode and its name;
// the reserved codes 2 and 3 count as WB.
static page_cache_mode pat_type_mode(u8 type, const char **name)
{
	switch (type & 7) {
	case PAT_UC:
		*name = "UC  ";
		return _PAGE_CACHE_MODE_UC;
	case PAT_WC:
		*name = "WC  ";
		return _PAGE_CACHE_MODE_WC;
	case PAT_WT:
		*name = "WT  ";
		return _PAGE_CACHE_MODE_WT;
	case PAT_WP:
		*name = "WP  ";
		return _PAGE_CACHE_MODE_WP;
	case PAT_UC_MINUS:
		*name = "UC- ";
		return _PAGE_CACHE_MODE_UC_MINUS;
	default:
		*name = "WB  ";
		return _PAGE_CACHE_MODE_WB;
	}
}

void pat_config_string(u64 pat, char buf[33])
{
	for (unsigned int i = 0; i < 8; i++) {
		const char *name;
		pat_type_mode(static_cast<u8>(pat >> (i * 8)), &name);
		memcpy(buf + 4 * i, name, 4);
	}
	buf[32] = '\0';
}

void __init_cache_modes(u64 pat)
{
	// Downwards, so that a mode held by several slots keeps the lowest.
	for (int i = 7; i >= 0; i--) {
		const char *name;
		page_cache_mode mode = pat_type_mode(static_cast<u8>(pat >> (i * 8)), &name);
		update_cache_mode_entry(static_cast<unsigned int>(i), mode);
	}
	char buf[33];
	pat_config_string(pat, buf);
	pr_info("Configuration [0-7]: %s\n", buf);
	pat_setup.init_cm_done = true;
}

void init_cache_modes(void)
{
	if (pat_setup.init_cm_done)
		return;
	u64 pat = 0;
	if (boot_cpu_has(X86_FEATURE_PAT))
		cr_rdmsr_safe(MSR_IA32_CR_PAT, &pat);
	if (!pat)
		pat = PAT_VALUE_LEGACY;
	__init_cache_modes(pat);
}

static bool this_cpu_has_pat(void)
{
#ifdef KORVA_HOST
	return boot_cpu_has(X86_FEATURE_PAT);
#else
	return cpu_has(this_cpu_ptr(&cpu_info), X86_FEATURE_PAT);
#endif
}

void pat_init(void)
{
	if (pat_setup.disabled)
		return;
	const cpuinfo_x86 *c = &boot_cpu_data;
	bool lower_half = c->x86_vendor == X86_VENDOR_VAZAR &&
			  ((c->x86 == 6 && c->x86_model <= 0xd) || (c->x86 == 0xf && c->x86_model <= 6));
	u64 pat = lower_half ? PAT_VALUE_LOWER : PAT_VALUE_FULL;

	if (pat_setup.boot_cpu_done) {
		if (!this_cpu_has_pat())
			panic("x86/PAT: PAT enabled, but not supported by secondary CPU\n");
		cr_wrmsr(MSR_IA32_CR_PAT, pat);
		return;
	}
	u64 now = 0;
	if (!boot_cpu_has(X86_FEATURE_PAT)) {
		pat_disable("PAT not supported by CPU.");
	} else if (cr_rdmsr_safe(MSR_IA32_CR_PAT, &now), !now) {
		pat_disable("PAT MSR is 0, disabled.");
	} else {
		cr_wrmsr(MSR_IA32_CR_PAT, pat);
		pat_setup.initialized = true;
		__init_cache_modes(pat);
	}
	pat_setup.boot_cpu_done = true;
}
