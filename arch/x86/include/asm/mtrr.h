#pragma once
// Memory type range registers: the types, the boot and bring-up steps, and
// the add/delete interface of drivers.
#include <korva/types.h>

using mtrr_type = u8;
constexpr mtrr_type MTRR_TYPE_UNCACHABLE = 0;
constexpr mtrr_type MTRR_TYPE_WRCOMB = 1;
constexpr mtrr_type MTRR_TYPE_WRTHROUGH = 4;
constexpr mtrr_type MTRR_TYPE_WRPROT = 5;
constexpr mtrr_type MTRR_TYPE_WRBACK = 6;
constexpr mtrr_type MTRR_NUM_TYPES = 7;
// Lookup result: no MTRR information.
constexpr mtrr_type MTRR_TYPE_INVALID = 0xff;

constexpr unsigned int MTRR_MAX_VAR_RANGES = 256;
constexpr unsigned int MTRR_NUM_FIXED_RANGES = 88;

struct mtrr_var_range {
	u32 base_lo;
	u32 base_hi;
	u32 mask_lo;
	u32 mask_hi;
};
static_assert(sizeof(mtrr_var_range) == 16);

struct mtrr_state_type {
	mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
	mtrr_type fixed_ranges[MTRR_NUM_FIXED_RANGES];
	unsigned char enabled;
	unsigned char have_fixed;
	mtrr_type def_type;
};

const char *mtrr_attrib_to_str(int x);
int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_del(int reg, unsigned long base, unsigned long size);
int mtrr_del_page(int reg, unsigned long base, unsigned long size);
int arch_phys_wc_add(unsigned long base, unsigned long size);
void arch_phys_wc_del(int handle);
int arch_phys_wc_index(int handle);
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform);

void mtrr_bp_init(void);
void mtrr_ap_init(void);
void mtrr_save_state(void);
void set_mtrr_aps_delayed_init(void);
void mtrr_aps_init(void);
int mtrr_trim_uncached_memory(unsigned long end_pfn);
