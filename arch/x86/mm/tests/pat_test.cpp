// The page attribute table: the translation tables each register layout
// gives, the layout each processor gets, and when the table is turned off.
#include "../../kernel/tests/fake_cpu.h"
#include <asm/pat.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {

constexpr u16 PWT = _PAGE_CACHE_PWT, PCD = _PAGE_CACHE_PCD, PATB = _PAGE_CACHE_PAT;
constexpr u8 WB = _PAGE_CACHE_MODE_WB, WC = _PAGE_CACHE_MODE_WC, UCM = _PAGE_CACHE_MODE_UC_MINUS,
	     UC = _PAGE_CACHE_MODE_UC, WT = _PAGE_CACHE_MODE_WT, WP = _PAGE_CACHE_MODE_WP;

// What the tables hold before any layout is known.
constexpr u16 default_c2p[8] = {0, PCD, PCD, PCD | PWT, PCD, PCD, 0, 0};
constexpr u8 default_p2c[8] = {WB, UCM, UCM, UC, WB, UCM, UCM, UC};

// A fresh set-up state with the tables at their start-up values; the
// running kernel's own state comes back afterwards.
struct pat_guard {
	pat_state saved = pat_setup;
	u16 c2p[8];
	u8 p2c[8];
	pat_guard()
	{
		memcpy(c2p, __cachemode2pte_tbl, sizeof(c2p));
		memcpy(p2c, __pte2cachemode_tbl, sizeof(p2c));
		pat_setup = {};
		memcpy(__cachemode2pte_tbl, default_c2p, sizeof(c2p));
		memcpy(__pte2cachemode_tbl, default_p2c, sizeof(p2c));
	}
	~pat_guard()
	{
		pat_setup = saved;
		memcpy(__cachemode2pte_tbl, c2p, sizeof(c2p));
		memcpy(__pte2cachemode_tbl, p2c, sizeof(p2c));
	}
};

} // namespace

KTEST(pat, translation_tables_of_each_layout)
{
	static const struct {
		u64 pat;
		const char *config;
		u16 c2p[6]; // WB, WC, UC-, UC, WT, WP
		u8 p2c[8];
	} cases[] = {
		{PAT_VALUE_FULL, "WB  WC  UC- UC  WB  WP  UC- WT  ",
		 {0, PWT, PCD, PCD | PWT, PATB | PCD | PWT, PATB | PWT},
		 {WB, WC, UCM, UC, WB, WP, UCM, WT}},
		// WT and WP have no slot: they keep their start-up bits.
		{PAT_VALUE_LOWER, "WB  WC  UC- UC  WB  WC  UC- UC  ",
		 {0, PWT, PCD, PCD | PWT, PCD, PCD},
		 {WB, WC, UCM, UC, WB, WC, UCM, UC}},
		// The power-on value: PWT alone is write-through, WC has no slot.
		{PAT_VALUE_LEGACY, "WB  WT  UC- UC  WB  WT  UC- UC  ",
		 {0, PCD, PCD, PCD | PWT, PWT, PCD},
		 {WB, WT, UCM, UC, WB, WT, UCM, UC}},
		// The reserved type codes 2 and 3 read as write-back.
		{0x0407030600020106ull, "WB  WC  WB  UC  WB  WB  UC- WT  ",
		 {0, PWT, PATB | PCD, PCD | PWT, PATB | PCD | PWT, PCD},
		 {WB, WC, WB, UC, WB, WB, UCM, WT}},
	};
	for (const auto &c : cases) {
		pat_guard g;
		__init_cache_modes(c.pat);
		KEXPECT_TRUE(pat_setup.init_cm_done);
		char buf[33];
		pat_config_string(c.pat, buf);
		KEXPECT_STREQ(buf, c.config);
		for (unsigned m = 0; m < 6; m++)
			KEXPECT_EQ(__cachemode2pte_tbl[m], c.c2p[m]);
		for (unsigned s = 0; s < 8; s++)
			KEXPECT_EQ(__pte2cachemode_tbl[s], c.p2c[s]);
		// Every mode the layout holds comes back from its own entry bits,
		// whatever else the entry carries.
		for (unsigned s = 0; s < 8; s++) {
			auto m = static_cast<page_cache_mode>(c.p2c[s]);
			KEXPECT_EQ(pgprot2cachemode(cachemode2protval(m) | 0x8000000000000163ull), m);
		}
	}
	KEXPECT_STREQ(cattr_name(_PAGE_CACHE_MODE_UC_MINUS), "uncached-minus");
	KEXPECT_STREQ(cattr_name(_PAGE_CACHE_MODE_WP), "write-protected");
	KEXPECT_STREQ(cattr_name(6), "broken");
}

KTEST(pat, boot_processor_picks_the_layout)
{
	static const struct {
		u8 vendor, family, model;
		u64 want;
	} cases[] = {
		{X86_VENDOR_VAZAR, 6, 0x55, PAT_VALUE_FULL},
		{X86_VENDOR_VAZAR, 6, 0xd, PAT_VALUE_LOWER},
		{X86_VENDOR_VAZAR, 6, 0xe, PAT_VALUE_FULL},
		{X86_VENDOR_VAZAR, 0xf, 6, PAT_VALUE_LOWER},
		{X86_VENDOR_VAZAR, 0xf, 7, PAT_VALUE_FULL},
		{X86_VENDOR_AMD, 6, 0xd, PAT_VALUE_FULL},
	};
	for (const auto &c : cases) {
		fake_cpu_guard cpu(c.vendor, c.family, c.model);
		pat_guard g;
		cpu.has(X86_FEATURE_PAT);
		cpu.file.set(MSR_IA32_CR_PAT, PAT_VALUE_LEGACY);
		pat_init();
		KEXPECT_EQ(cpu.file.get(MSR_IA32_CR_PAT), c.want);
		KEXPECT_TRUE(pat_enabled());
		KEXPECT_EQ(__pte2cachemode_tbl[1], WC);

		// Every later processor gets the same value, whatever firmware
		// left in its register.
		cpu.file.set(MSR_IA32_CR_PAT, PAT_VALUE_LEGACY);
		pat_init();
		KEXPECT_EQ(cpu.file.get(MSR_IA32_CR_PAT), c.want);

		// Too late to turn it off: a warning, nothing else.
		pat_disable("PAT support disabled.");
		KEXPECT_TRUE(pat_enabled());
		KEXPECT_FALSE(pat_setup.disabled);
	}
}

KTEST(pat, stays_off_and_tables_follow_the_register)
{
	static const struct {
		bool has_pat;
		u64 msr;
		bool nopat;
	} cases[] = {
		{false, PAT_VALUE_LEGACY, false}, // "PAT not supported by CPU."
		{true, 0, false},		  // "PAT MSR is 0, disabled."
		{true, PAT_VALUE_LEGACY, true},	  // "nopat"
	};
	for (const auto &c : cases) {
		fake_cpu_guard cpu(X86_VENDOR_VAZAR);
		pat_guard g;
		if (c.has_pat)
			cpu.has(X86_FEATURE_PAT);
		cpu.file.set(MSR_IA32_CR_PAT, c.msr);
		if (c.nopat)
			pat_disable("PAT support disabled.");
		pat_init();
		pat_init();
		KEXPECT_FALSE(pat_enabled());
		KEXPECT_TRUE(pat_setup.disabled);
		KEXPECT_EQ(cpu.file.get(MSR_IA32_CR_PAT), c.msr);
		KEXPECT_EQ(cpu.file.writes, 0u);
		KEXPECT_FALSE(pat_setup.init_cm_done);

		// The tables then describe what PWT and PCD give with the register
		// as it is (the power-on value, also when it reads 0), once.
		init_cache_modes();
		KEXPECT_EQ(__cachemode2pte_tbl[WT], PWT);
		KEXPECT_EQ(__cachemode2pte_tbl[WC], PCD);
		KEXPECT_EQ(__pte2cachemode_tbl[1], WT);
		__pte2cachemode_tbl[1] = UC;
		init_cache_modes();
		KEXPECT_EQ(__pte2cachemode_tbl[1], UC);
	}
}
