// Operand and address evaluation of decoded user-mode instructions, against
// a made-up GDT, LDT, segment registers and base MSRs.
#include "../insn-eval-internal.h"

#include <asm/insn-eval.h>
#include <korva/errno.h>
#include <korva/ktest.h>

namespace {

constexpr desc_struct make_desc(u32 base, u32 limit, u8 type, bool g, bool l, bool d)
{
	desc_struct desc{};
	desc.limit0 = limit & 0xffff;
	desc.limit1 = (limit >> 16) & 0xf;
	desc.base0 = base & 0xffff;
	desc.base1 = (base >> 16) & 0xff;
	desc.base2 = base >> 24;
	desc.type = type;
	desc.s = 1;
	desc.p = 1;
	desc.dpl = 3;
	desc.g = g;
	desc.l = l;
	desc.d = d;
	return desc;
}

constexpr u8 DATA = 0x3, CODE = 0xb;

// Selectors (RPL 3) into the table below.
constexpr u16 SEL_DATA = 0x0b;     // base 0x10000, limit 0xfff
constexpr u16 SEL_CODE32 = 0x13;
constexpr u16 SEL_CODE16 = 0x1b;
constexpr u16 SEL_CODE64 = 0x23;
constexpr u16 SEL_CODE_LD = 0x2b;  // L and D both set
constexpr u16 SEL_FLAT = 0x33;     // base 0, 4 GiB
constexpr u16 SEL_FS = 0x3b;       // base 0x20000, limit 0xffff
constexpr u16 SEL_EMPTY = 0x43;    // limit 0
constexpr u16 SEL_PAGES = 0x4b;    // base 0x40000, two pages
constexpr u16 SEL_LDT = 0x07;      // LDT entry 0
constexpr u16 SEL_LDT_MISSING = 0x0f;
constexpr u16 SEL_BEYOND = 0x53;   // past the GDT limit

desc_struct fake_gdt[10] = {
	{},
	make_desc(0x10000, 0xfff, DATA, false, false, true),
	make_desc(0, 0xfffff, CODE, true, false, true),
	make_desc(0, 0xffff, CODE, false, false, false),
	make_desc(0, 0xfffff, CODE, true, true, false),
	make_desc(0, 0xfffff, CODE, true, true, true),
	make_desc(0, 0xfffff, DATA, true, false, true),
	make_desc(0x20000, 0xffff, DATA, false, false, true),
	make_desc(0x30000, 0, DATA, false, false, true),
	make_desc(0x40000, 1, DATA, true, false, true),
};
unsigned short fake_gdt_limit = 10 * 8 - 1;
desc_struct fake_ldt[1] = {make_desc(0x50000, 0xff, DATA, false, false, true)};
u16 fake_seg[8];
u64 fake_fs_base, fake_gs_base;

u16 fake_read_segment(int idx) { return fake_seg[idx]; }
void fake_store_gdt(desc_ptr *gdt)
{
	gdt->size = fake_gdt_limit;
	gdt->address = reinterpret_cast<u64>(fake_gdt);
}
bool fake_read_ldt_entry(unsigned int index, desc_struct *out)
{
	if (index >= sizeof(fake_ldt) / sizeof(fake_ldt[0]))
		return false;
	*out = fake_ldt[index];
	return true;
}
u64 fake_read_msr(u32 msr)
{
	if (msr == MSR_FS_BASE)
		return fake_fs_base;
	if (msr == MSR_KERNEL_GS_BASE)
		return fake_gs_base;
	return 0xdead;
}
u16 fake_extra_cs() { return 0x33; }

const insn_eval_ops fake_ops = {
	.read_segment = fake_read_segment,
	.store_gdt = fake_store_gdt,
	.read_ldt_entry = fake_read_ldt_entry,
	.read_msr = fake_read_msr,
	.extra_user_64bit_cs = fake_extra_cs,
};

// Installs the doubles for one case and puts the kernel's accessors back.
struct fake_cpu {
	const insn_eval_ops *saved;
	fake_cpu()
	{
		saved = insn_eval;
		insn_eval = &fake_ops;
		fake_gdt_limit = 10 * 8 - 1;
		fake_seg[INAT_SEG_REG_DS] = SEL_DATA;
		fake_seg[INAT_SEG_REG_ES] = SEL_FLAT;
		fake_seg[INAT_SEG_REG_FS] = SEL_FS;
		fake_seg[INAT_SEG_REG_GS] = 0;
		fake_fs_base = 0x7f0000001000;
		fake_gs_base = 0x7f0000002000;
	}
	~fake_cpu() { insn_eval = saved; }
};

pt_regs user32_regs()
{
	pt_regs regs{};
	regs.cs = SEL_CODE32;
	regs.ss = SEL_FLAT;
	regs.ip = 0x8048000;
	return regs;
}

pt_regs user64_regs()
{
	pt_regs regs{};
	regs.cs = 0x33;
	regs.ss = 0x2b;
	regs.ip = 0x401000;
	return regs;
}

unsigned long addr_ref(const u8 *bytes, int n, int mode, pt_regs *regs)
{
	insn insn;
	insn_init(&insn, bytes, n, mode == 64);
	if (mode == 16) {
		insn.opnd_bytes = 2;
		insn.addr_bytes = 2;
	}
	insn_get_length(&insn);
	return reinterpret_cast<unsigned long>(insn_get_addr_ref(&insn, regs));
}

#define ADDR(regs, mode, ...)                                                                    \
	({                                                                                       \
		static const u8 b_[] = {__VA_ARGS__};                                            \
		addr_ref(b_, sizeof(b_), mode, &(regs));                                         \
	})

constexpr unsigned long FAIL = -1UL;

} // namespace

KTEST(insn_eval, addressing_32)
{
	fake_cpu cpu;
	pt_regs regs = user32_regs();
	regs.bx = 0x100;
	regs.cx = 0x20;
	regs.sp = 0x7000;
	regs.bp = 0x6000;

	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x43, 0x10), 0x10110ul);              // [ebx+0x10], DS
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x05, 0x34, 0x02, 0, 0), 0x10234ul);  // disp32 only, DS
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x04, 0x8b), 0x10180ul);              // [ebx+ecx*4]
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x04, 0x8d, 0x00, 0x01, 0, 0), 0x10180ul); // [ecx*4+0x100]
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x04, 0x24), 0x7000ul);               // [esp], SS
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x04, 0x23), 0x10100ul);              // index 4: none
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x45, 0xf8), 0x5ff8ul);               // [ebp-8], SS
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x44, 0x8d, 0x04), 0x6084ul);         // [ebp+ecx*4+4], SS

	regs.bx = 0xfffffff0; // wraps in 32 bits
	KEXPECT_EQ(ADDR(regs, 32, 0x26, 0x8b, 0x43, 0x20), 0x10ul);
}

KTEST(insn_eval, limits_32)
{
	fake_cpu cpu;
	pt_regs regs = user32_regs();
	regs.bx = 0xff0;
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x43, 0x0f), 0x10fffUL); // last byte in the limit
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x43, 0x10), FAIL);
	// Page granularity: a limit of 1 covers 0x2000 bytes.
	fake_seg[INAT_SEG_REG_DS] = SEL_PAGES;
	regs.bx = 0x1fff;
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x03), 0x41fffUL);
	regs.bx = 0x2000;
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x03), FAIL);
	// A limit of 0 and a null selector are unusable.
	regs.bx = 0;
	fake_seg[INAT_SEG_REG_DS] = SEL_EMPTY;
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x03), FAIL);
	fake_seg[INAT_SEG_REG_DS] = 0;
	KEXPECT_EQ(ADDR(regs, 32, 0x8b, 0x03), FAIL);
}

KTEST(insn_eval, segment_overrides)
{
	fake_cpu cpu;
	pt_regs regs = user32_regs();
	regs.bx = 0x10;
	KEXPECT_EQ(ADDR(regs, 32, 0x64, 0x8b, 0x03), 0x20010ul);        // FS
	KEXPECT_EQ(ADDR(regs, 32, 0x36, 0x8b, 0x03), 0x10ul);           // SS
	KEXPECT_EQ(ADDR(regs, 32, 0x64, 0x65, 0x8b, 0x03), FAIL);       // two overrides
	KEXPECT_EQ(ADDR(regs, 32, 0x64, 0x64, 0x8b, 0x03), 0x20010ul);  // one, repeated
	// Three distinct prefixes, the override last: slot 3 repeats it.
	KEXPECT_EQ(ADDR(regs, 32, 0x66, 0xf3, 0x64, 0x8b, 0x03), 0x20010ul);
	KEXPECT_EQ(ADDR(regs, 32, 0x64, 0x66, 0xf3, 0x2e, 0x8b, 0x03), FAIL);

	// movsb with FS: the source follows the override, the destination is ES.
	const u8 movs[] = {0x64, 0xa4};
	insn insn;
	insn_init(&insn, movs, sizeof(movs), 0);
	insn_get_length(&insn);
	KEXPECT_EQ(resolve_seg_reg(&insn, &regs, __builtin_offsetof(pt_regs, si)), INAT_SEG_REG_FS);
	KEXPECT_EQ(resolve_seg_reg(&insn, &regs, __builtin_offsetof(pt_regs, di)), INAT_SEG_REG_ES);
	KEXPECT_EQ(resolve_seg_reg(&insn, &regs, __builtin_offsetof(pt_regs, ip)), INAT_SEG_REG_CS);
	KEXPECT_EQ(resolve_seg_reg(nullptr, &regs, __builtin_offsetof(pt_regs, ip)), INAT_SEG_REG_CS);
	KEXPECT_EQ(resolve_seg_reg(nullptr, &regs, __builtin_offsetof(pt_regs, bx)), -EINVAL);

	// Without a string opcode DI takes DS; AX is DS, not in 16-bit addressing.
	const u8 plain[] = {0x8b, 0x07};
	insn_init(&insn, plain, sizeof(plain), 0);
	insn_get_length(&insn);
	KEXPECT_EQ(resolve_seg_reg(&insn, &regs, __builtin_offsetof(pt_regs, di)), INAT_SEG_REG_DS);
	KEXPECT_EQ(resolve_seg_reg(&insn, &regs, __builtin_offsetof(pt_regs, bp)), INAT_SEG_REG_SS);
	KEXPECT_EQ(resolve_seg_reg(&insn, &regs, __builtin_offsetof(pt_regs, ax)), INAT_SEG_REG_DS);
	KEXPECT_EQ(resolve_seg_reg(&insn, &regs, -EDOM), INAT_SEG_REG_DS);
	KEXPECT_EQ(resolve_seg_reg(&insn, &regs, __builtin_offsetof(pt_regs, r8)), -EINVAL);
	insn.addr_bytes = 2;
	KEXPECT_EQ(resolve_seg_reg(&insn, &regs, __builtin_offsetof(pt_regs, ax)), -EINVAL);

	// In 64-bit mode only FS and GS overrides count.
	pt_regs regs64 = user64_regs();
	const u8 cs_override[] = {0x2e, 0x8b, 0x03};
	insn_init(&insn, cs_override, sizeof(cs_override), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(resolve_seg_reg(&insn, &regs64, __builtin_offsetof(pt_regs, bx)), INAT_SEG_REG_IGNORE);
	KEXPECT_EQ(resolve_seg_reg(&insn, &regs64, __builtin_offsetof(pt_regs, ip)), INAT_SEG_REG_IGNORE);
}

KTEST(insn_eval, addressing_16)
{
	fake_cpu cpu;
	pt_regs regs = user32_regs();
	regs.cs = SEL_CODE16;
	regs.bx = 0x100;
	regs.si = 0x20;
	regs.di = 0x4;
	regs.bp = 0x3000;

	KEXPECT_EQ(ADDR(regs, 16, 0x8b, 0x00), 0x10120ul);             // [bx+si], DS
	KEXPECT_EQ(ADDR(regs, 16, 0x8b, 0x03), 0x3004ul);              // [bp+di], SS
	KEXPECT_EQ(ADDR(regs, 16, 0x8b, 0x46, 0xfe), 0x2ffeul);        // [bp-2], SS
	KEXPECT_EQ(ADDR(regs, 16, 0x8b, 0x06, 0x34, 0x02), 0x10234ul); // disp16 only, DS
	KEXPECT_EQ(ADDR(regs, 16, 0x8b, 0x04), 0x10020ul);             // [si]
	KEXPECT_EQ(ADDR(regs, 16, 0x8b, 0x87, 0x00, 0x0e), 0x10f00ul); // [bx+0xe00]
	KEXPECT_EQ(ADDR(regs, 16, 0x8b, 0x87, 0x00, 0x10), FAIL);      // beyond the limit
	regs.bx = 0xfff0; // wraps modulo 64 KiB
	KEXPECT_EQ(ADDR(regs, 16, 0x8b, 0x40, 0x20), 0x10030ul);
	KEXPECT_EQ(ADDR(regs, 16, 0x26, 0x8b, 0x40, 0x20), 0x30ul);   // ES override
	// 32-bit addressing in 16-bit code.
	regs.bx = 0x100;
	KEXPECT_EQ(ADDR(regs, 16, 0x67, 0x8b, 0x43, 0x10), 0x10110ul);
}

KTEST(insn_eval, addressing_64)
{
	fake_cpu cpu;
	pt_regs regs = user64_regs();
	regs.ax = 0x7fff00001000;
	regs.bx = 0x100000010;
	regs.r12 = 0x100;

	// RIP-relative: from the next instruction.
	KEXPECT_EQ(ADDR(regs, 64, 0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00), 0x401000ul + 7 + 0x10);
	KEXPECT_EQ(ADDR(regs, 64, 0x48, 0x8b, 0x05, 0xf0, 0xff, 0xff, 0xff), 0x401000ul + 7 - 0x10);
	// The length counts the immediate that follows the displacement.
	KEXPECT_EQ(ADDR(regs, 64, 0xc7, 0x05, 0x10, 0, 0, 0, 1, 2, 3, 4), 0x401000ul + 10 + 0x10);
	KEXPECT_EQ(ADDR(regs, 64, 0x8b, 0x00), 0x7fff00001000ul);
	// mod 0 with rm or SIB base 5 names no register even with REX.B: RIP
	// and disp32; with mod 1 the same encoding is r13.
	regs.r13 = 0x5000;
	KEXPECT_EQ(ADDR(regs, 64, 0x41, 0x8b, 0x05, 0x10, 0, 0, 0), 0x401000ul + 7 + 0x10);
	KEXPECT_EQ(ADDR(regs, 64, 0x41, 0x8b, 0x04, 0x25, 0x10, 0, 0, 0), 0x10ul);
	KEXPECT_EQ(ADDR(regs, 64, 0x41, 0x8b, 0x45, 0x08), 0x5008ul);
	KEXPECT_EQ(ADDR(regs, 64, 0x41, 0x8b, 0x44, 0x25, 0x08), 0x5008ul);
	// Index 4 without REX.X: none; with REX.X: r12.
	KEXPECT_EQ(ADDR(regs, 64, 0x8b, 0x04, 0xa0), 0x7fff00001000ul);
	KEXPECT_EQ(ADDR(regs, 64, 0x42, 0x8b, 0x04, 0xa0), 0x7fff00001000ul + 0x400);
	// SIB without base: disp32 and index.
	KEXPECT_EQ(ADDR(regs, 64, 0x42, 0x8b, 0x04, 0x25, 0x10, 0, 0, 0), 0x110ul);
	// FS and GS bases come from the MSRs; other overrides are ignored.
	KEXPECT_EQ(ADDR(regs, 64, 0x64, 0x8b, 0x04, 0x25, 0x28, 0, 0, 0), 0x7f0000001028ul);
	KEXPECT_EQ(ADDR(regs, 64, 0x65, 0x8b, 0x03), 0x7f0000002000ul + 0x100000010);
	KEXPECT_EQ(ADDR(regs, 64, 0x2e, 0x8b, 0x03), 0x100000010ul);
	// Address size 4 truncates; no limit in 64-bit mode.
	KEXPECT_EQ(ADDR(regs, 64, 0x67, 0x8b, 0x03), 0x10ul);
	KEXPECT_EQ(ADDR(regs, 64, 0x67, 0x8b, 0x43, 0xf0), 0ul);
	regs.cx = 0x100000004;
	KEXPECT_EQ(ADDR(regs, 64, 0x67, 0x8b, 0x04, 0x8b), 0x20ul); // ebx+ecx*4
	KEXPECT_EQ(ADDR(regs, 64, 0x64, 0x67, 0x8b, 0x03), 0x7f0000001010ul);
	regs.ip = 0xfffffff0; // EIP-relative wraps in 32 bits
	KEXPECT_EQ(ADDR(regs, 64, 0x67, 0x8b, 0x05, 0x20, 0, 0, 0), 0x17ul);
	regs.ip = 0x401000;
	// A register operand is its value.
	KEXPECT_EQ(ADDR(regs, 64, 0x8b, 0xc3), 0x100000010ul);
	KEXPECT_EQ(ADDR(regs, 64, 0x67, 0x8b, 0xc3), 0x10ul);
	// Undecodable bytes, missing arguments.
	KEXPECT_EQ(ADDR(regs, 64, 0x8b, 0x80, 0x12), FAIL);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(insn_get_addr_ref(nullptr, &regs)), FAIL);
	insn insn;
	insn_init(&insn, "\x8b\x03", 2, 1);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(insn_get_addr_ref(&insn, nullptr)), FAIL);
	insn.addr_bytes = 3;
	KEXPECT_EQ(reinterpret_cast<unsigned long>(insn_get_addr_ref(&insn, &regs)), FAIL);
}

KTEST(insn_eval, modrm_rm_off)
{
	fake_cpu cpu;
	pt_regs regs = user64_regs();
	struct {
		u8 n;
		u8 bytes[4];
		int x86_64;
		int off;
	} cases[] = {
		{2, {0x89, 0xc3}, 1, __builtin_offsetof(pt_regs, bx)},
		{3, {0x49, 0x89, 0xc3}, 1, __builtin_offsetof(pt_regs, r11)},
		{2, {0x89, 0xc4}, 0, __builtin_offsetof(pt_regs, sp)},
		{3, {0x0f, 0x01, 0xe7}, 0, __builtin_offsetof(pt_regs, di)}, // smsw %edi
		{6, {0x8b, 0x05}, 1, -EDOM},
		{1, {0x90}, 1, -EINVAL}, // no ModRM
	};
	for (const auto &c : cases) {
		insn insn;
		insn_init(&insn, c.bytes, c.n, c.x86_64);
		KEXPECT_EQ(insn_get_modrm_rm_off(&insn, &regs), c.off);
	}
	KEXPECT_EQ(insn_get_modrm_rm_off(nullptr, &regs), -EINVAL);
}

KTEST(insn_eval, seg_base)
{
	fake_cpu cpu;
	pt_regs regs = user32_regs();
	KEXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_DS), 0x10000ul);
	KEXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_FS), 0x20000ul);
	KEXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_CS), 0ul);
	KEXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_GS), FAIL); // null selector
	KEXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_DEFAULT), FAIL);
	fake_seg[INAT_SEG_REG_ES] = SEL_LDT;
	KEXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_ES), 0x50000ul);
	fake_seg[INAT_SEG_REG_ES] = SEL_LDT_MISSING;
	KEXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_ES), FAIL);
	fake_seg[INAT_SEG_REG_ES] = SEL_BEYOND;
	KEXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_ES), FAIL);
	// A descriptor that only partly lies within the GDT limit is not read.
	fake_seg[INAT_SEG_REG_ES] = SEL_FS;
	fake_gdt_limit = 7 * 8 + 3;
	KEXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_ES), FAIL);
	fake_gdt_limit = 8 * 8 - 1;
	KEXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_ES), 0x20000ul);
	// Selectors with bit 15 set are refused.
	regs.ss = 0x8003;
	KEXPECT_EQ(insn_get_seg_base(&regs, INAT_SEG_REG_SS), FAIL);

	pt_regs regs64 = user64_regs();
	KEXPECT_EQ(insn_get_seg_base(&regs64, INAT_SEG_REG_FS), 0x7f0000001000ul);
	KEXPECT_EQ(insn_get_seg_base(&regs64, INAT_SEG_REG_GS), 0x7f0000002000ul);
	KEXPECT_EQ(insn_get_seg_base(&regs64, INAT_SEG_REG_DS), 0ul);
	KEXPECT_EQ(insn_get_seg_base(&regs64, INAT_SEG_REG_IGNORE), 0ul);
}

KTEST(insn_eval, code_seg_params)
{
	fake_cpu cpu;
	pt_regs regs = user32_regs();
	struct {
		unsigned long cs;
		int params;
	} cases[] = {
		{SEL_CODE32, 0x44},   {SEL_CODE16, 0x22}, {SEL_CODE64, 0x84},
		{SEL_CODE_LD, -EINVAL}, {SEL_DATA, -EINVAL}, {SEL_BEYOND, -EINVAL},
		{SEL_LDT, -EINVAL},   {0, -EINVAL},       {0x8003, static_cast<short>(0x8003)},
	};
	for (const auto &c : cases) {
		regs.cs = c.cs;
		KEXPECT_EQ(insn_get_code_seg_params(&regs), c.params);
	}
	KEXPECT_EQ(INSN_CODE_SEG_OPND_SZ(0x84), 4);
	KEXPECT_EQ(INSN_CODE_SEG_ADDR_SZ(0x84), 8);
}
