// The layout of the extended processor state, learned from CPUID leaf 0xD,
// and the conversions between the kernel's format and the standard one.
// Nothing here touches the registers, so it also runs on the host against
// synthetic CPUID tables.
#include <asm/fpu/xstate.h>
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/printk.h>
#include <korva/string.h>

u64 xfeatures_mask;
unsigned int xstate_offsets[XFEATURE_MAX];
unsigned int xstate_sizes[XFEATURE_MAX];
unsigned int xstate_comp_offsets[64];
u64 xstate_fx_sw_bytes[6];
unsigned int fpu_kernel_xstate_size = FXSAVE_SIZE;
unsigned int fpu_user_xstate_size = FXSAVE_SIZE;
union fpregs_state init_fpstate;
bool xstate_compacted;

const char *const xfeature_names[XFEATURE_MAX + 1] = {
	"x87 floating point registers",
	"SSE registers",
	"AVX registers",
	"MPX bounds registers",
	"MPX CSR",
	"AVX-512 opmask",
	"AVX-512 Hi256",
	"AVX-512 ZMM_Hi256",
	"Processor Trace (unused)",
	"Protection Keys User registers",
	"unknown xstate feature",
};

namespace {
constexpr unsigned NO_OFFSET = 0xffffffff;
constexpr unsigned XSTATE_MAX_SIZE = sizeof(fpregs_state);

// Sizes the record types expect; 0 where there is no record.
constexpr unsigned expected_size[XFEATURE_MAX] = {0, 0, 256, 64, 64, 64, 512, 1024, 0, 8};
constexpr const char *enumerator_name[XFEATURE_MAX] = {
	"XFEATURE_FP",	    "XFEATURE_SSE",	  "XFEATURE_YMM",	 "XFEATURE_BNDREGS",
	"XFEATURE_BNDCSR",  "XFEATURE_OPMASK",	  "XFEATURE_ZMM_Hi256", "XFEATURE_Hi16_ZMM",
	"XFEATURE_PT_UNIMPLEMENTED_SO_FAR", "XFEATURE_PKRU",
};

bool enabled(u64 mask, unsigned nr) { return mask & (1ull << nr); }
bool is_supervisor(const cpuid_regs *leaves, unsigned nr) { return leaves[nr].ecx & 1; }
bool is_aligned(const cpuid_regs *leaves, unsigned nr) { return leaves[nr].ecx & 2; }
unsigned align64(unsigned v) { return (v + 63) & ~63u; }

bool dumped_leaves;
void consistency_problem(const cpuid_regs *leaves)
{
	pr_warn("XSAVE consistency problem, dumping leaves\n");
	if (dumped_leaves)
		return;
	dumped_leaves = true;
	for (unsigned i = 0; i < XSTATE_CPUID_LEAVES; i++)
		pr_warn("CPUID[%02x, %02x]: eax=%08x ebx=%08x ecx=%08x edx=%08x\n", XSTATE_CPUID, i,
			leaves[i].eax, leaves[i].ebx, leaves[i].ecx, leaves[i].edx);
}

// The checks only report: a mismatch between what CPUID says and what the
// record types expect is worth knowing, but the processor's own numbers are
// what the save instructions use.
void check_xstate_against_struct(const cpuid_regs *leaves, u64 mask, bool xsaves,
				 unsigned kernel_size)
{
	unsigned end = FXSAVE_XSTATE_END;
	for (unsigned i = 2; i < XFEATURE_MAX; i++) {
		if (!enabled(mask, i))
			continue;
		unsigned size = leaves[i].eax;
		if (i == XFEATURE_PT_UNIMPLEMENTED_SO_FAR) {
			pr_warn("no structure for xstate: %d\n", i);
			consistency_problem(leaves);
		} else if (size != expected_size[i]) {
			pr_warn("%s: struct is %zu bytes, cpu state %d bytes\n", enumerator_name[i],
				static_cast<size_t>(expected_size[i]), size);
			consistency_problem(leaves);
		}
		if (!xsaves && is_supervisor(leaves, i))
			consistency_problem(leaves);
		if (is_aligned(leaves, i))
			end = align64(end);
		if (!xsaves) {
			if (i == XFEATURE_PT_UNIMPLEMENTED_SO_FAR) {
				pr_warn("No fixed offset for xstate %d\n", i);
				consistency_problem(leaves);
			} else {
				end = leaves[i].ebx;
			}
		}
		end += size;
	}
	if (end != kernel_size)
		consistency_problem(leaves);
}

void setup_xstate_features(const cpuid_regs *leaves, u64 mask)
{
	xstate_offsets[XFEATURE_FP] = 0;
	xstate_sizes[XFEATURE_FP] = __builtin_offsetof(fxregs_state, xmm_space);
	xstate_offsets[XFEATURE_SSE] = xstate_sizes[XFEATURE_FP];
	xstate_sizes[XFEATURE_SSE] = sizeof(fxregs_state::xmm_space);
	unsigned last_offset = 0;
	for (unsigned i = 2; i < XFEATURE_MAX; i++) {
		xstate_offsets[i] = NO_OFFSET;
		xstate_sizes[i] = 0;
		if (!enabled(mask, i))
			continue;
		xstate_sizes[i] = leaves[i].eax;
		if (is_supervisor(leaves, i))
			continue;
		xstate_offsets[i] = leaves[i].ebx;
		if (last_offset > xstate_offsets[i])
			pr_warn("x86/fpu: misordered xstate at %d\n", i);
		last_offset = xstate_offsets[i];
	}
}

void setup_xstate_comp(const cpuid_regs *leaves, u64 mask, bool xsaves)
{
	for (unsigned i = 0; i < 64; i++)
		xstate_comp_offsets[i] = 0;
	xstate_comp_offsets[XFEATURE_FP] = 0;
	xstate_comp_offsets[XFEATURE_SSE] = __builtin_offsetof(fxregs_state, xmm_space);
	xstate_comp_offsets[XFEATURE_YMM] = FXSAVE_XSTATE_END;
	if (!xsaves) {
		for (unsigned i = 2; i < XFEATURE_MAX; i++)
			if (enabled(mask, i))
				xstate_comp_offsets[i] = xstate_offsets[i];
		return;
	}
	for (unsigned i = 3; i < XFEATURE_MAX; i++) {
		unsigned prev = enabled(mask, i - 1) ? leaves[i - 1].eax : 0;
		xstate_comp_offsets[i] = xstate_comp_offsets[i - 1] + prev;
		if (is_aligned(leaves, i))
			xstate_comp_offsets[i] = align64(xstate_comp_offsets[i]);
	}
}

void print_xstate_features(u64 mask)
{
	for (unsigned i = 0; i < XFEATURE_MAX; i++)
		if (i != XFEATURE_PT_UNIMPLEMENTED_SO_FAR && enabled(mask, i))
			pr_info("x86/fpu: Supporting XSAVE feature 0x%03llx: '%s'\n", 1ull << i,
				xfeature_names[i]);
}

// Copies one piece of a standard-format image, filling the gap before it
// from the initial state, everything clipped at the image's end.
struct std_writer {
	u8 *buf;
	unsigned size_total;
	unsigned filled;

	void fill_to(unsigned off)
	{
		const u8 *init = reinterpret_cast<const u8 *>(&init_fpstate);
		unsigned end = off < size_total ? off : size_total;
		if (end > filled) {
			// Past the kernel record the initial image has nothing: zero.
			for (unsigned i = filled; i < end; i++)
				buf[i] = i < sizeof(init_fpstate) ? init[i] : 0;
			filled = end;
		}
	}
	void put(unsigned off, const void *src, unsigned len)
	{
		fill_to(off);
		if (off >= size_total)
			return;
		unsigned n = off + len > size_total ? size_total - off : len;
		memcpy(buf + off, src, n);
		if (off + n > filled)
			filled = off + n;
	}
};
} // namespace

u64 xstate_select_features(u64 cpuid_mask, u64 cap_mask)
{
	return cpuid_mask & cap_mask & XCNTXT_MASK;
}

void xstate_layout_disable(void)
{
	xfeatures_mask = 0;
	xstate_compacted = false;
	fpu_kernel_xstate_size = FXSAVE_SIZE;
	fpu_user_xstate_size = FXSAVE_SIZE;
}

bool xstate_layout_init(const cpuid_regs *leaves, u64 mask, bool xsaves)
{
	unsigned user_size = leaves[0].ebx;
	unsigned kernel_size = xsaves ? leaves[1].ebx : user_size;
	if (kernel_size > XSTATE_MAX_SIZE) {
		pr_warn("x86/fpu: xstate buffer too small (%zu < %d), disabling xsave\n",
			static_cast<size_t>(XSTATE_MAX_SIZE), kernel_size);
		return false;
	}
	xfeatures_mask = mask;
	xstate_compacted = xsaves;
	fpu_kernel_xstate_size = kernel_size;
	fpu_user_xstate_size = user_size;
	check_xstate_against_struct(leaves, mask, xsaves, kernel_size);

	memset(xstate_fx_sw_bytes, 0, sizeof(xstate_fx_sw_bytes));
	xstate_fx_sw_bytes[0] = mask & ~XFEATURE_MASK_SUPERVISOR;

	setup_xstate_features(leaves, mask);
	print_xstate_features(mask);
	setup_xstate_comp(leaves, mask, xsaves);
	for (unsigned i = 2; i < XFEATURE_MAX; i++)
		if (enabled(mask, i))
			pr_info("x86/fpu: xstate_offset[%d]: %4d, xstate_sizes[%d]: %4d\n", i,
				xstate_comp_offsets[i], i, xstate_sizes[i]);
	pr_info("x86/fpu: Enabled xstate features 0x%llx, context size is %d bytes, using '%s' format.\n",
		static_cast<unsigned long long>(mask), kernel_size, xsaves ? "compacted" : "standard");
	return true;
}

void fpstate_init(union fpregs_state *state)
{
	memset(state, 0, fpu_kernel_xstate_size);
	if (xstate_compacted)
		state->xsave.header.xcomp_bv = XCOMP_BV_COMPACTED_FORMAT | xfeatures_mask;
	state->fxsave.cwd = FPU_DEFAULT_CWD;
	state->fxsave.mxcsr = MXCSR_DEFAULT;
}

int validate_xstate_header(const xstate_header *hdr)
{
	if (hdr->xfeatures & (~xfeatures_mask | XFEATURE_MASK_SUPERVISOR))
		return -EINVAL;
	if (hdr->xcomp_bv)
		return -EINVAL;
	for (u64 r : hdr->reserved)
		if (r)
			return -EINVAL;
	return 0;
}

void *__raw_xsave_addr(xregs_state *xsave, u64 xstate_feature_mask)
{
	if (!xstate_feature_mask)
		return nullptr;
	unsigned nr = fls64(xstate_feature_mask) - 1;
	if (!enabled(xfeatures_mask, nr))
		return nullptr;
	return reinterpret_cast<u8 *>(xsave) + xstate_comp_offsets[nr];
}

void *get_xsave_addr(xregs_state *xsave, u64 xstate_feature_mask)
{
	if (!xfeatures_mask)
		return nullptr;
	if (WARN_ONCE(!(xfeatures_mask & xstate_feature_mask), "get of unsupported state"))
		return nullptr;
	// Absent from the header: the component is in its initial state and
	// its bytes in the record are stale.
	if (!(xsave->header.xfeatures & xstate_feature_mask))
		return nullptr;
	return __raw_xsave_addr(xsave, xstate_feature_mask);
}

int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name)
{
	u64 missing = xfeatures_needed & ~xfeatures_mask;
	if (feature_name) {
		u64 which = missing ? missing : xfeatures_needed;
		unsigned nr = which ? fls64(which) - 1 : unsigned(XFEATURE_MAX);
		*feature_name = xfeature_names[nr < XFEATURE_MAX ? nr : unsigned(XFEATURE_MAX)];
	}
	return missing ? 0 : 1;
}

int copy_xstate_to_kernel(void *kbuf, xregs_state *xsave, unsigned int offset_start,
			  unsigned int size_total)
{
	if (offset_start)
		return -EFAULT;
	xstate_header header = {};
	header.xfeatures = xsave->header.xfeatures & xfeatures_mask & ~XFEATURE_MASK_SUPERVISOR;
	u64 present = header.xfeatures;
	std_writer w{static_cast<u8 *>(kbuf), size_total, 0};
	const u8 *src = reinterpret_cast<const u8 *>(xsave);

	if (present & XFEATURE_MASK_FP)
		w.put(0, src, 24);
	// MXCSR sits in the x87 area but belongs to SSE and AVX as well.
	if (present & (XFEATURE_MASK_SSE | XFEATURE_MASK_YMM))
		w.put(24, src + 24, 8);
	if (present & XFEATURE_MASK_FP)
		w.put(32, src + 32, 128);
	if (present & XFEATURE_MASK_SSE)
		w.put(160, src + 160, 256);
	w.put(464, xstate_fx_sw_bytes, sizeof(xstate_fx_sw_bytes));
	w.put(XSAVE_HDR_OFFSET, &header, sizeof(header));
	for (unsigned i = 2; i < XFEATURE_MAX; i++)
		if (enabled(present, i))
			w.put(xstate_offsets[i], src + xstate_comp_offsets[i], xstate_sizes[i]);
	w.fill_to(size_total);
	return 0;
}

int copy_kernel_to_xstate(xregs_state *xsave, const void *kbuf)
{
	const u8 *buf = static_cast<const u8 *>(kbuf);
	xstate_header hdr;
	memcpy(&hdr, buf + XSAVE_HDR_OFFSET, sizeof(hdr));
	if (validate_xstate_header(&hdr))
		return -EINVAL;
	u8 *dst = reinterpret_cast<u8 *>(xsave);
	for (unsigned i = 0; i < XFEATURE_MAX; i++)
		if (enabled(hdr.xfeatures, i))
			memcpy(dst + xstate_comp_offsets[i], buf + xstate_offsets[i], xstate_sizes[i]);
	if (!(hdr.xfeatures & XFEATURE_MASK_FP) &&
	    (hdr.xfeatures & (XFEATURE_MASK_SSE | XFEATURE_MASK_YMM)))
		memcpy(dst + 24, buf + 24, 8);
	xsave->header.xfeatures = (xsave->header.xfeatures & XFEATURE_MASK_SUPERVISOR) | hdr.xfeatures;
	return 0;
}

void fpstate_sanitize_xstate(fpu *fpu)
{
	fxregs_state *fx = &fpu->state.fxsave;
	u64 xfeatures = fpu->state.xsave.header.xfeatures;
	u64 missing = xfeatures_mask & ~xfeatures;
	if (!missing)
		return;
	if (missing & XFEATURE_MASK_FP) {
		fx->cwd = FPU_DEFAULT_CWD;
		fx->swd = 0;
		fx->twd = 0;
		fx->fop = 0;
		fx->rip = 0;
		fx->rdp = 0;
		memset(fx->st_space, 0, sizeof(fx->st_space));
	}
	if (missing & XFEATURE_MASK_SSE)
		memset(fx->xmm_space, 0, sizeof(fx->xmm_space));
	// Every other absent component takes its initial value.
	u8 *dst = reinterpret_cast<u8 *>(&fpu->state.xsave);
	const u8 *init = reinterpret_cast<const u8 *>(&init_fpstate.xsave);
	for (unsigned i = 2; i < XFEATURE_MAX; i++)
		if (enabled(missing, i))
			memcpy(dst + xstate_comp_offsets[i], init + xstate_comp_offsets[i], xstate_sizes[i]);
}
