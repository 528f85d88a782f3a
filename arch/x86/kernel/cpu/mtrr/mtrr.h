#pragma once
// Shared state of the MTRR core, the architectural driver and the
// sanitiser.
#include <asm/mtrr.h>
#include <korva/types.h>

constexpr u32 MSR_MTRRcap = 0xfe;
constexpr u32 MSR_MTRRdefType = 0x2ff;
constexpr u32 MSR_MTRRfix64K_00000 = 0x250;
constexpr u32 MSR_MTRRfix16K_80000 = 0x258;
constexpr u32 MSR_MTRRfix16K_A0000 = 0x259;
constexpr u32 MSR_MTRRfix4K_C0000 = 0x268;
constexpr u32 MSR_K8_SYSCFG = 0xc0010010;
constexpr u32 MSR_K8_TOP_MEM2 = 0xc001001d;
constexpr u32 K8_MTRRFIXRANGE_DRAM_MODIFY = 1u << 19;
constexpr u32 MTRR_CHANGE_MASK_FIXED = 1;
constexpr u32 MTRR_CHANGE_MASK_VARIABLE = 2;
constexpr u32 MTRR_CHANGE_MASK_DEFTYPE = 4;

inline u32 MTRRphysBase_MSR(unsigned int reg) { return 0x200 + 2 * reg; }
inline u32 MTRRphysMask_MSR(unsigned int reg) { return 0x201 + 2 * reg; }

struct mtrr_ops {
	u32 vendor;
	u32 use_vazar_if;
	void (*set)(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
	void (*set_all)(void);
	void (*get)(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
	int (*get_free_region)(unsigned long base, unsigned long size, int replace_reg);
	int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
	int (*have_wrcomb)(void);
};

extern const mtrr_ops generic_mtrr_ops;
extern const mtrr_ops *mtrr_if;
extern bool __mtrr_enabled;
extern unsigned int num_var_ranges;
extern unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
extern u64 size_or_mask, size_and_mask;
extern mtrr_state_type mtrr_state;
extern int mtrr_state_set;
extern u64 mtrr_tom2;
extern unsigned long smp_changes_mask;
extern bool mtrr_aps_delayed_init;
extern int changed_by_mtrr_cleanup;

inline bool mtrr_enabled(void) { return __mtrr_enabled; }
inline bool use_vazar(void) { return mtrr_if && mtrr_if->use_vazar_if == 1; }

bool get_mtrr_state(void);
void mtrr_save_fixed_ranges(void);
void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi);
void mtrr_state_warn(void);
void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg);
int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type);
// The boot processor's attribute table, set inside the change window.
void mtrr_bp_pat_init(void);

// The sanitiser and its options.
int mtrr_cleanup(unsigned int address_bits);
int amd_special_default_mtrr(void);

// Cache and page-global control around a register change; host builds
// have no such processor state and skip it.
void mtrr_cache_disable(void);
void mtrr_cache_enable(void);
void mtrr_wbinvd(void);
