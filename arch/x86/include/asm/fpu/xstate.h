#pragma once
// Extended processor state: which components are enabled and where each one
// lives, in the kernel's own (possibly compacted) format and in the standard
// format that user space sees.
#include <asm/fpu/types.h>
#include <asm/processor.h>
#include <korva/user_ptr.h>

// Components the kernel knows how to hold; the supervisor one is never enabled.
constexpr u64 XCNTXT_MASK = 0x2ff;
constexpr unsigned XSTATE_CPUID = 0xd;
constexpr unsigned XSTATE_CPUID_LEAVES = 20;

extern u64 xfeatures_mask;
extern unsigned int xstate_offsets[XFEATURE_MAX];
extern unsigned int xstate_sizes[XFEATURE_MAX];
extern unsigned int xstate_comp_offsets[64];
extern u64 xstate_fx_sw_bytes[6];
extern unsigned int fpu_kernel_xstate_size;
extern unsigned int fpu_user_xstate_size;
extern union fpregs_state init_fpstate;
// The kernel's format is compacted: the processor has XSAVES.
extern bool xstate_compacted;

inline bool using_compacted_format(void) { return xstate_compacted; }

extern const char *const xfeature_names[XFEATURE_MAX + 1];

// The enabled set: what CPUID reports, less the components whose processor
// capability is missing (bit i of cap_mask set = capability of component i
// present), within what the kernel supports.
u64 xstate_select_features(u64 cpuid_mask, u64 cap_mask);

// Builds the layout tables from the sub-leaves 0 to 19 of CPUID leaf 0xD as
// they read once `mask` is enabled. Returns false when XSAVE must be turned
// off (state larger than the record). Consistency problems are only
// reported. Publishes the tables and sizes on success.
bool xstate_layout_init(const cpuid_regs *leaves, u64 mask, bool xsaves);
// Back to the legacy 512-byte FXSAVE format.
void xstate_layout_disable(void);

// Fills the state record a fresh thread starts with.
void fpstate_init(union fpregs_state *state);

struct fpu;
// Makes the legacy image valid where components are in their initial
// state and so were not written (XSAVEOPT).
void fpstate_sanitize_xstate(fpu *fpu);
int validate_xstate_header(const xstate_header *hdr);
void *__raw_xsave_addr(xregs_state *xsave, u64 xstate_feature_mask);
void *get_xsave_addr(xregs_state *xsave, u64 xstate_feature_mask);
void *get_xsave_field_ptr(u64 xsave_state);
int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name);

// Kernel format <-> standard format.
int copy_xstate_to_kernel(void *kbuf, xregs_state *xsave, unsigned int offset_start,
			  unsigned int size_total);
int copy_kernel_to_xstate(xregs_state *xsave, const void *kbuf);
int copy_xstate_to_user(user_ptr<void> ubuf, xregs_state *xsave, unsigned int offset_start,
			unsigned int size_total);
int copy_user_to_xstate(xregs_state *xsave, user_ptr<const void> ubuf);
