// The extended-state layout from synthetic CPUID leaf 0xD tables, and the
// conversions between the kernel's format and the standard one.
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {
// The layout tables are global: each case runs on its own copy and puts the
// running kernel's tables back afterwards.
struct layout_snapshot {
	u64 mask = xfeatures_mask;
	unsigned offsets[XFEATURE_MAX], sizes[XFEATURE_MAX], comp[64];
	unsigned ksize = fpu_kernel_xstate_size, usize = fpu_user_xstate_size;
	bool compacted = xstate_compacted;
	u64 sw[6];
	layout_snapshot()
	{
		memcpy(offsets, xstate_offsets, sizeof(offsets));
		memcpy(sizes, xstate_sizes, sizeof(sizes));
		memcpy(comp, xstate_comp_offsets, sizeof(comp));
		memcpy(sw, xstate_fx_sw_bytes, sizeof(sw));
	}
	~layout_snapshot()
	{
		xfeatures_mask = mask;
		memcpy(xstate_offsets, offsets, sizeof(offsets));
		memcpy(xstate_sizes, sizes, sizeof(sizes));
		memcpy(xstate_comp_offsets, comp, sizeof(comp));
		memcpy(xstate_fx_sw_bytes, sw, sizeof(sw));
		fpu_kernel_xstate_size = ksize;
		fpu_user_xstate_size = usize;
		xstate_compacted = compacted;
	}
};

struct comp_desc {
	unsigned nr, size, offset, ecx;
};

// A processor with AVX, MPX, AVX-512 and protection keys (standard offsets
// as such processors report them).
constexpr comp_desc full_set[] = {
	{2, 256, 576, 0},   {3, 64, 960, 0},	{4, 64, 1024, 0}, {5, 64, 1088, 0},
	{6, 512, 1152, 0},  {7, 1024, 1664, 0}, {9, 8, 2688, 0},
};

void make_leaves(cpuid_regs *l, const comp_desc *c, unsigned n, u64 mask, unsigned std_size,
		 unsigned compacted_size)
{
	memset(l, 0, sizeof(cpuid_regs) * XSTATE_CPUID_LEAVES);
	l[0] = {static_cast<u32>(mask), std_size, std_size, static_cast<u32>(mask >> 32)};
	l[1] = {0xf, compacted_size, 0, 0};
	for (unsigned i = 0; i < n; i++)
		l[c[i].nr] = {c[i].size, c[i].offset, c[i].ecx, 0};
}

cpuid_regs leaves[XSTATE_CPUID_LEAVES];
fpu kstate, kback;
u8 stdbuf[4096];
} // namespace

KTEST(xstate, feature_selection_drops_missing_capabilities_and_supervisor)
{
	struct {
		u64 cpuid, caps, want;
	} const cases[] = {
		{0x2ff, 0x3ff, 0x2ff},		// everything the kernel holds
		{0x2ff, 0x3fb, 0x2fb},		// "avx" cleared: no AVX component
		{0x3ff, 0x3ff, 0x2ff},		// the supervisor component never
		{0x3ff | (1ull << 40), ~0ull, 0x2ff}, // unknown components never
		{0x7, 0x3, 0x3},
	};
	for (auto &c : cases)
		KEXPECT_EQ(xstate_select_features(c.cpuid, c.caps), c.want);
}

KTEST(xstate, standard_layout_follows_cpuid)
{
	layout_snapshot keep;
	make_leaves(leaves, full_set, 7, 0x2ff, 2696, 2568);
	KASSERT_TRUE(xstate_layout_init(leaves, 0x2ff, false));
	KEXPECT_FALSE(using_compacted_format());
	KEXPECT_EQ(fpu_kernel_xstate_size, 2696u);
	KEXPECT_EQ(fpu_user_xstate_size, 2696u);
	KEXPECT_EQ(xstate_offsets[XFEATURE_FP], 0u);
	KEXPECT_EQ(xstate_sizes[XFEATURE_FP], 160u);
	KEXPECT_EQ(xstate_offsets[XFEATURE_SSE], 160u);
	KEXPECT_EQ(xstate_sizes[XFEATURE_SSE], 256u);
	for (auto &c : full_set) {
		KEXPECT_EQ(xstate_offsets[c.nr], c.offset);
		KEXPECT_EQ(xstate_sizes[c.nr], c.size);
		KEXPECT_EQ(xstate_comp_offsets[c.nr], c.offset);
	}
	KEXPECT_EQ(xstate_fx_sw_bytes[0], 0x2ffull);
}

KTEST(xstate, compacted_layout_packs_and_aligns)
{
	layout_snapshot keep;
	// AVX-512 opmask asks for 64-byte alignment and follows an MPX CSR area
	// of 16 bytes, which ends at 912: it must start at 960.
	constexpr comp_desc odd[] = {
		{2, 256, 576, 0}, {3, 64, 832, 0}, {4, 16, 896, 0}, {5, 64, 960, 2}, {9, 8, 1024, 0},
	};
	make_leaves(leaves, odd, 5, 0x23f, 1032, 1032);
	KASSERT_TRUE(xstate_layout_init(leaves, 0x23f, true));
	KEXPECT_TRUE(using_compacted_format());
	KEXPECT_EQ(xstate_comp_offsets[XFEATURE_YMM], 576u);
	KEXPECT_EQ(xstate_comp_offsets[3], 832u);
	KEXPECT_EQ(xstate_comp_offsets[4], 896u);
	KEXPECT_EQ(xstate_comp_offsets[5], 960u);
	// Disabled components 6 to 8 take no room.
	KEXPECT_EQ(xstate_comp_offsets[XFEATURE_PKRU], 1024u);

	// Without AVX the following components move down.
	make_leaves(leaves, full_set, 7, 0x2fb, 2696, 2312);
	KASSERT_TRUE(xstate_layout_init(leaves, 0x2fb, true));
	KEXPECT_EQ(xstate_comp_offsets[3], 576u);
	KEXPECT_EQ(xstate_comp_offsets[5], 704u);
	KEXPECT_EQ(xstate_comp_offsets[7], 1280u);
	KEXPECT_EQ(xstate_comp_offsets[XFEATURE_PKRU], 2304u);
	KEXPECT_EQ(fpu_kernel_xstate_size, 2312u);
	KEXPECT_EQ(fpu_user_xstate_size, 2696u);
}

KTEST(xstate, too_large_state_refuses_xsave)
{
	layout_snapshot keep;
	make_leaves(leaves, full_set, 7, 0x2ff, 4104, 4104);
	KEXPECT_FALSE(xstate_layout_init(leaves, 0x2ff, false));
	make_leaves(leaves, full_set, 7, 0x2ff, 2696, 4160);
	KEXPECT_FALSE(xstate_layout_init(leaves, 0x2ff, true));
}

KTEST(xstate, conversion_round_trip_compacted)
{
	layout_snapshot keep;
	make_leaves(leaves, full_set, 7, 0x2ff, 2696, 2568);
	KASSERT_TRUE(xstate_layout_init(leaves, 0x2ff, true));
	fpstate_init(&init_fpstate);
	fpstate_init(&kstate.state);
	xregs_state *x = &kstate.state.xsave;
	u8 *k = reinterpret_cast<u8 *>(x);
	memset(k + 32, 0x11, 128);			  // x87 registers
	memset(k + 160, 0x22, 256);			  // XMM
	memset(k + xstate_comp_offsets[2], 0x33, 256);	  // YMM high halves
	memset(k + xstate_comp_offsets[9], 0x99, 8);	  // PKRU
	x->header.xfeatures = 0x207;

	memset(stdbuf, 0xee, sizeof(stdbuf));
	KEXPECT_EQ(copy_xstate_to_kernel(stdbuf, x, 0, fpu_user_xstate_size), 0);
	KEXPECT_EQ(stdbuf[32], 0x11);
	KEXPECT_EQ(stdbuf[160 + 255], 0x22);
	KEXPECT_EQ(stdbuf[576], 0x33);
	KEXPECT_EQ(stdbuf[576 + 255], 0x33);
	KEXPECT_EQ(stdbuf[2688], 0x99);
	// Absent components come from the initial state: zero here.
	KEXPECT_EQ(stdbuf[1152], 0);
	xstate_header h;
	memcpy(&h, stdbuf + 512, sizeof(h));
	KEXPECT_EQ(h.xfeatures, 0x207ull);
	KEXPECT_EQ(h.xcomp_bv, 0ull);
	u64 sw0;
	memcpy(&sw0, stdbuf + 464, 8);
	KEXPECT_EQ(sw0, 0x2ffull);
	KEXPECT_EQ(stdbuf[2695], 0x99);
	KEXPECT_EQ(stdbuf[2696], 0xee); // nothing written past the image

	fpstate_init(&kback.state);
	KEXPECT_EQ(copy_kernel_to_xstate(&kback.state.xsave, stdbuf), 0);
	const u8 *b = reinterpret_cast<const u8 *>(&kback.state.xsave);
	KEXPECT_EQ(memcmp(b + xstate_comp_offsets[2], k + xstate_comp_offsets[2], 256), 0);
	KEXPECT_EQ(memcmp(b + xstate_comp_offsets[9], k + xstate_comp_offsets[9], 8), 0);
	KEXPECT_EQ(memcmp(b, k, 416), 0);
	KEXPECT_EQ(kback.state.xsave.header.xfeatures, 0x207ull);
	// The compacted marker of the kernel record stays.
	KEXPECT_EQ(kback.state.xsave.header.xcomp_bv, XCOMP_BV_COMPACTED_FORMAT | 0x2ff);
}

KTEST(xstate, short_image_has_no_header_or_extended_state)
{
	layout_snapshot keep;
	make_leaves(leaves, full_set, 7, 0x2ff, 2696, 2696);
	KASSERT_TRUE(xstate_layout_init(leaves, 0x2ff, false));
	fpstate_init(&init_fpstate);
	fpstate_init(&kstate.state);
	kstate.state.xsave.header.xfeatures = 0x7;
	memset(stdbuf, 0xee, sizeof(stdbuf));
	KEXPECT_EQ(copy_xstate_to_kernel(stdbuf, &kstate.state.xsave, 0, 512), 0);
	KEXPECT_EQ(stdbuf[511], 0);
	KEXPECT_EQ(stdbuf[512], 0xee);
	KEXPECT_EQ(copy_xstate_to_kernel(stdbuf, &kstate.state.xsave, 8, 512), -EFAULT);
}

KTEST(xstate, header_validation)
{
	layout_snapshot keep;
	make_leaves(leaves, full_set, 7, 0x2ff, 2696, 2696);
	KASSERT_TRUE(xstate_layout_init(leaves, 0x207, false));
	struct {
		u64 xfeatures, xcomp_bv, reserved0;
		int want;
	} const cases[] = {
		{0x207, 0, 0, 0},
		{0x0, 0, 0, 0},
		{0x20f, 0, 0, -EINVAL},	 // a component that is not enabled
		{0x107, 0, 0, -EINVAL},	 // the supervisor component
		{0x7, 1ull << 63, 0, -EINVAL}, // compacted images are the kernel's own
		{0x7, 0, 1, -EINVAL},	 // reserved bytes
	};
	for (auto &c : cases) {
		xstate_header h = {};
		h.xfeatures = c.xfeatures;
		h.xcomp_bv = c.xcomp_bv;
		h.reserved[5] = c.reserved0;
		KEXPECT_EQ(validate_xstate_header(&h), c.want);
	}
}

KTEST(xstate, mxcsr_follows_sse_without_x87)
{
	layout_snapshot keep;
	make_leaves(leaves, full_set, 7, 0x2ff, 2696, 2696);
	KASSERT_TRUE(xstate_layout_init(leaves, 0x207, false));
	fpstate_init(&kback.state);
	memset(stdbuf, 0, sizeof(stdbuf));
	u32 mxcsr = 0x1f00;
	memcpy(stdbuf + 24, &mxcsr, 4);
	u16 cwd = 0x1234;
	memcpy(stdbuf, &cwd, 2);
	u64 xfeatures = XFEATURE_MASK_SSE;
	memcpy(stdbuf + 512, &xfeatures, 8);
	KEXPECT_EQ(copy_kernel_to_xstate(&kback.state.xsave, stdbuf), 0);
	KEXPECT_EQ(kback.state.fxsave.mxcsr, 0x1f00u);
	KEXPECT_EQ(kback.state.fxsave.cwd, FPU_DEFAULT_CWD); // x87 area untouched
	KEXPECT_EQ(kback.state.xsave.header.xfeatures, XFEATURE_MASK_SSE);
	// AVX in its initial state has no address.
	KEXPECT_EQ(get_xsave_addr(&kback.state.xsave, XFEATURE_MASK_YMM), nullptr);
	kback.state.xsave.header.xfeatures |= XFEATURE_MASK_YMM;
	KEXPECT_EQ(get_xsave_addr(&kback.state.xsave, XFEATURE_MASK_YMM),
		   reinterpret_cast<u8 *>(&kback.state.xsave) + 576);
}

KTEST(xstate, cpu_has_xfeatures_names_the_missing_one)
{
	layout_snapshot keep;
	xfeatures_mask = 0x7;
	const char *name = nullptr;
	KEXPECT_EQ(cpu_has_xfeatures(0x6, &name), 1);
	KEXPECT_STREQ(name, "AVX registers");
	KEXPECT_EQ(cpu_has_xfeatures(0xe7, &name), 0);
	KEXPECT_STREQ(name, "AVX-512 ZMM_Hi256");
}

KTEST(xstate, math_error_codes)
{
	struct {
		int trap;
		u16 cwd, swd;
		u32 mxcsr;
		int want;
	} const cases[] = {
		{16, 0x037e, 0x0001, 0, 7}, // invalid operation (stack fault)
		{16, 0x037b, 0x0004, 0, 3}, // divide by zero
		{16, 0x0377, 0x0008, 0, 4},
		{16, 0x036d, 0x0012, 0, 5},
		{16, 0x035f, 0x0020, 0, 6},
		{16, 0x037f, 0x003f, 0, 0}, // everything masked
		{19, 0, 0, 0x1f80 | 0x3f, 0}, // every SIMD exception masked
		{19, 0, 0, 0x1f80 & ~0x200, 0},
		{19, 0, 0, (0x1f80 & ~0x200) | 0x4, 3},
		{19, 0, 0, 0x0001, 7},
	};
	for (auto &c : cases) {
		memset(&kstate.state, 0, 512);
		kstate.state.fxsave.cwd = c.cwd;
		kstate.state.fxsave.swd = c.swd;
		kstate.state.fxsave.mxcsr = c.mxcsr;
		KEXPECT_EQ(fpu__exception_code(&kstate, c.trap), c.want);
	}
}

KTEST(xstate, sanitize_fills_components_in_their_initial_state)
{
	layout_snapshot keep;
	make_leaves(leaves, full_set, 7, 0x2ff, 2696, 2696);
	KASSERT_TRUE(xstate_layout_init(leaves, 0x207, false));
	fpstate_init(&init_fpstate);
	memset(&kstate.state, 0x5a, sizeof(kstate.state));
	kstate.state.xsave.header.xfeatures = XFEATURE_MASK_SSE; // x87 and AVX absent
	fpstate_sanitize_xstate(&kstate);
	KEXPECT_EQ(kstate.state.fxsave.cwd, FPU_DEFAULT_CWD);
	KEXPECT_EQ(kstate.state.fxsave.swd, 0);
	KEXPECT_EQ(kstate.state.fxsave.st_space[31], 0u);
	KEXPECT_EQ(kstate.state.fxsave.xmm_space[0], 0x5a5a5a5au); // present: kept
	const u8 *b = reinterpret_cast<const u8 *>(&kstate.state.xsave);
	KEXPECT_EQ(b[576], 0);
	KEXPECT_EQ(b[576 + 255], 0);
	KEXPECT_EQ(b[2688], 0);

	// Nothing missing: nothing touched.
	memset(&kstate.state, 0x5a, sizeof(kstate.state));
	kstate.state.xsave.header.xfeatures = 0x207;
	fpstate_sanitize_xstate(&kstate);
	KEXPECT_EQ(kstate.state.fxsave.cwd, 0x5a5a);
}
