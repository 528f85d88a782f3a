#pragma once
// The page attribute table: which memory type each combination of the
// PWT, PCD and PAT bits of a page-table entry selects, and the two tables
// that translate between cache modes and those entry bits.
#include <korva/types.h>

enum page_cache_mode : u8 {
	_PAGE_CACHE_MODE_WB = 0,
	_PAGE_CACHE_MODE_WC = 1,
	_PAGE_CACHE_MODE_UC_MINUS = 2,
	_PAGE_CACHE_MODE_UC = 3,
	_PAGE_CACHE_MODE_WT = 4,
	_PAGE_CACHE_MODE_WP = 5,
	_PAGE_CACHE_MODE_NUM = 8,
};

constexpr u32 MSR_IA32_CR_PAT = 0x277;

// Entry bits of a 4 KiB page that pick the slot: PWT slot bit 0, PCD slot
// bit 1, PAT slot bit 2.
constexpr u16 _PAGE_CACHE_PWT = 0x08, _PAGE_CACHE_PCD = 0x10, _PAGE_CACHE_PAT = 0x80;
constexpr u16 _PAGE_CACHE_MASK = _PAGE_CACHE_PWT | _PAGE_CACHE_PCD | _PAGE_CACHE_PAT;

// Processor type codes of one slot byte of the register.
constexpr u8 PAT_UC = 0, PAT_WC = 1, PAT_WT = 4, PAT_WP = 5, PAT_WB = 6, PAT_UC_MINUS = 7;
constexpr u64 PAT(unsigned int slot, u8 type) { return static_cast<u64>(type) << (slot * 8); }

// Slots WB, WC, UC-, UC, WB, WP, UC-, WT.
constexpr u64 PAT_VALUE_FULL = PAT(0, PAT_WB) | PAT(1, PAT_WC) | PAT(2, PAT_UC_MINUS) | PAT(3, PAT_UC) |
			       PAT(4, PAT_WB) | PAT(5, PAT_WP) | PAT(6, PAT_UC_MINUS) | PAT(7, PAT_WT);
// The upper four slots repeat the lower four, for processors whose upper
// entries are unreliable.
constexpr u64 PAT_VALUE_LOWER = PAT(0, PAT_WB) | PAT(1, PAT_WC) | PAT(2, PAT_UC_MINUS) | PAT(3, PAT_UC) |
				PAT(4, PAT_WB) | PAT(5, PAT_WC) | PAT(6, PAT_UC_MINUS) | PAT(7, PAT_UC);
// What PWT and PCD alone give: the register's power-on value.
constexpr u64 PAT_VALUE_LEGACY = PAT(0, PAT_WB) | PAT(1, PAT_WT) | PAT(2, PAT_UC_MINUS) | PAT(3, PAT_UC) |
				 PAT(4, PAT_WB) | PAT(5, PAT_WT) | PAT(6, PAT_UC_MINUS) | PAT(7, PAT_UC);
static_assert(PAT_VALUE_FULL == 0x0407050600070106ull);
static_assert(PAT_VALUE_LOWER == 0x0007010600070106ull);
static_assert(PAT_VALUE_LEGACY == 0x0007040600070406ull);

extern u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM];
extern u8 __pte2cachemode_tbl[8];

// Entry bits that give a cache mode, and the mode that entry bits give.
inline u16 cachemode2protval(page_cache_mode mode)
{
	return mode == _PAGE_CACHE_MODE_WB ? 0 : __cachemode2pte_tbl[mode];
}
inline unsigned int pte_cache_slot(u64 protval)
{
	return ((protval & _PAGE_CACHE_PWT) ? 1 : 0) | ((protval & _PAGE_CACHE_PCD) ? 2 : 0) |
	       ((protval & _PAGE_CACHE_PAT) ? 4 : 0);
}
inline page_cache_mode pgprot2cachemode(u64 protval)
{
	return static_cast<page_cache_mode>(__pte2cachemode_tbl[pte_cache_slot(protval)]);
}

// "write-back", "write-combining", ...; "broken" for anything else.
const char *cattr_name(unsigned int mode);

// Programs this processor's register; on the boot processor it also
// decides whether the table is used at all. Runs with caches disabled in
// the MTRR change window.
void pat_init(void);
// Turns the table off before the boot processor programs it; afterwards
// it only warns.
void pat_disable(const char *reason);
bool pat_enabled(void);
// Slot `entry` of the register holds `mode`.
void update_cache_mode_entry(unsigned int entry, page_cache_mode mode);
// Fills both tables from a register value and prints the configuration.
void __init_cache_modes(u64 pat);
// Fills the tables from the register as it stands, once, when pat_init did
// not.
void init_cache_modes(void);
// The eight 4-character slot names of a register value, in slot order
// (33 bytes with the terminator).
void pat_config_string(u64 pat, char buf[33]);

// Set-up state, saved and restored by the host tests.
struct pat_state {
	bool disabled;	  // the table must not be used
	bool initialized; // the boot processor programmed it
	bool boot_cpu_done;
	bool init_cm_done; // the translation tables were filled
};
extern pat_state pat_setup;
