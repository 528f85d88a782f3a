#pragma once
// A thread's saved x87, SSE and extended register state.
#include <korva/compiler.h>
#include <korva/types.h>

// The x87 FSAVE image.
struct fregs_state {
	u32 cwd, swd, twd, fip, fcs, foo, fos;
	u32 st_space[20];
	u32 status;
};
static_assert(sizeof(fregs_state) == 112);

// The FXSAVE image.
struct fxregs_state {
	u16 cwd;
	u16 swd;
	u16 twd;
	u16 fop;
	union {
		struct {
			u64 rip;
			u64 rdp;
		};
		struct {
			u32 fip, fcs, foo, fos;
		};
	};
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];
	u32 xmm_space[64];
	u32 padding[12];
	union {
		u32 padding1[12];
		u32 sw_reserved[12];
	};
} __aligned(16);
static_assert(sizeof(fxregs_state) == 512);
static_assert(__builtin_offsetof(fxregs_state, mxcsr) == 24);
static_assert(__builtin_offsetof(fxregs_state, st_space) == 32);
static_assert(__builtin_offsetof(fxregs_state, xmm_space) == 160);
static_assert(__builtin_offsetof(fxregs_state, sw_reserved) == 464);

// Software-emulation layout: declared for the union's shape, never used.
struct swregs_state {
	u32 cwd, swd, twd, fip, fcs, foo, fos;
	u32 st_space[20];
	u8 ftop, changed, lookahead, no_update, rm, alimit;
	void *info;
	u32 entry_eip;
};

enum xfeature {
	XFEATURE_FP,
	XFEATURE_SSE,
	XFEATURE_YMM,
	XFEATURE_BNDREGS,
	XFEATURE_BNDCSR,
	XFEATURE_OPMASK,
	XFEATURE_ZMM_Hi256,
	XFEATURE_Hi16_ZMM,
	XFEATURE_PT_UNIMPLEMENTED_SO_FAR,
	XFEATURE_PKRU,
	XFEATURE_MAX,
};

constexpr u64 XFEATURE_MASK_FP = 1ull << XFEATURE_FP;
constexpr u64 XFEATURE_MASK_SSE = 1ull << XFEATURE_SSE;
constexpr u64 XFEATURE_MASK_YMM = 1ull << XFEATURE_YMM;
constexpr u64 XFEATURE_MASK_PT = 1ull << XFEATURE_PT_UNIMPLEMENTED_SO_FAR;
constexpr u64 XFEATURE_MASK_PKRU = 1ull << XFEATURE_PKRU;
constexpr u64 XFEATURE_MASK_FPSSE = XFEATURE_MASK_FP | XFEATURE_MASK_SSE;
constexpr u64 XFEATURE_MASK_SUPERVISOR = XFEATURE_MASK_PT;
constexpr u64 XCOMP_BV_COMPACTED_FORMAT = 1ull << 63;

struct xstate_header {
	u64 xfeatures;
	u64 xcomp_bv;
	u64 reserved[6];
} __packed;
static_assert(sizeof(xstate_header) == 64);

constexpr unsigned FXSAVE_SIZE = 512;
constexpr unsigned XSAVE_HDR_OFFSET = FXSAVE_SIZE;
constexpr unsigned XSAVE_HDR_SIZE = 64;
constexpr unsigned FXSAVE_XSTATE_END = XSAVE_HDR_OFFSET + XSAVE_HDR_SIZE;

struct xregs_state {
	fxregs_state i387;
	xstate_header header;
	u8 extended_state_area[0];
} __aligned(64);
static_assert(__builtin_offsetof(xregs_state, header) == 512);

union fpregs_state {
	fregs_state fsave;
	fxregs_state fxsave;
	swregs_state soft;
	xregs_state xsave;
	u8 __padding[4096];
};
static_assert(sizeof(fpregs_state) == 4096);

struct fpu {
	unsigned int last_cpu;
	unsigned char initialized;
	union fpregs_state state __aligned(64);
};
static_assert(__builtin_offsetof(fpu, state) == 64);
static_assert(alignof(fpu) == 64);

constexpr unsigned int FPU_NO_CPU = 0xffffffff;
constexpr u16 FPU_DEFAULT_CWD = 0x037f;
constexpr u32 MXCSR_DEFAULT = 0x1f80;
