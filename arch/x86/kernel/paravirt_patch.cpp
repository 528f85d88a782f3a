// Composing the bytes of paravirtual call sites.
#include <asm/paravirt_patch.h>
#include <korva/compiler.h>
#include <korva/printk.h>
#include <korva/string.h>
#include <korva/unaligned.h>

namespace {
struct native_insns {
	u8 type;
	u8 len;
	u8 bytes[6];
};
constexpr native_insns natives[] = {
	{PV_IRQ_DISABLE, 1, {0xfa}},
	{PV_IRQ_ENABLE, 1, {0xfb}},
	{PV_RESTORE_FL, 2, {0x57, 0x9d}},
	{PV_SAVE_FL, 2, {0x9c, 0x58}},
	{PV_READ_CR2, 3, {0x0f, 0x20, 0xd0}},
	{PV_READ_CR3, 3, {0x0f, 0x20, 0xd8}},
	{PV_WRITE_CR3, 3, {0x0f, 0x22, 0xdf}},
	{PV_WBINVD, 2, {0x0f, 0x09}},
	{PV_USERGS_SYSRET64, 6, {0x0f, 0x01, 0xf8, 0x48, 0x0f, 0x07}},
	{PV_SWAPGS, 3, {0x0f, 0x01, 0xf8}},
};

unsigned patch_branch(void *insn_buff, u8 opcode, const void *target, unsigned long addr,
		      unsigned len, bool &warned, const char *what)
{
	if (len < 5) {
		if (!warned) {
			warned = true;
			pr_warn("Failing to patch indirect %s in %ps\n", what,
				reinterpret_cast<void *>(addr));
		}
		return len;
	}
	u8 *b = static_cast<u8 *>(insn_buff);
	b[0] = opcode;
	put_unaligned_le32(static_cast<u32>(reinterpret_cast<unsigned long>(target) - (addr + 5)), b + 1);
	return 5;
}
bool warned_call, warned_jmp;
} // namespace

unsigned paravirt_patch_insns(void *insn_buff, unsigned len, const u8 *start, const u8 *end)
{
	unsigned insn_len = end - start;
	if (!start || insn_len > len)
		return len;
	memcpy(insn_buff, start, insn_len);
	return insn_len;
}

unsigned paravirt_patch_call(void *insn_buff, const void *target, u16, unsigned long addr, u16,
			     unsigned len)
{
	return patch_branch(insn_buff, 0xe8, target, addr, len, warned_call, "CALL");
}

unsigned paravirt_patch_jmp(void *insn_buff, const void *target, unsigned long addr, unsigned len)
{
	return patch_branch(insn_buff, 0xe9, target, addr, len, warned_jmp, "JMP");
}

unsigned paravirt_patch_ident_32(void *insn_buff, unsigned len)
{
	static const u8 mov32[] = {0x89, 0xf8};
	return paravirt_patch_insns(insn_buff, len, mov32, mov32 + sizeof(mov32));
}

unsigned paravirt_patch_ident_64(void *insn_buff, unsigned len)
{
	static const u8 mov64[] = {0x48, 0x89, 0xf8};
	return paravirt_patch_insns(insn_buff, len, mov64, mov64 + sizeof(mov64));
}

unsigned paravirt_patch_target(u8 type, const void *target, void *insn_buff, unsigned long addr,
			       unsigned len)
{
	if (!target) {
		// An operation that does not exist traps where it is called.
		static const u8 ud2[] = {0x0f, 0x0b};
		return paravirt_patch_insns(insn_buff, len, ud2, ud2 + sizeof(ud2));
	}
	if (target == reinterpret_cast<const void *>(_paravirt_nop))
		return 0;
	if (target == reinterpret_cast<const void *>(_paravirt_ident_32))
		return paravirt_patch_ident_32(insn_buff, len);
	if (target == reinterpret_cast<const void *>(_paravirt_ident_64))
		return paravirt_patch_ident_64(insn_buff, len);
	if (type == PV_USERGS_SYSRET64 || type == PV_IRET)
		return paravirt_patch_jmp(insn_buff, target, addr, len);
	return paravirt_patch_call(insn_buff, target, 0, addr, 0, len);
}

extern "C" void _paravirt_nop(void) {}
extern "C" u32 _paravirt_ident_32(u32 x) { return x; }
extern "C" u64 _paravirt_ident_64(u64 x) { return x; }

// Host programs have no operation groups: every slot is empty there. The
// image's groups give the real targets.
__weak const void *paravirt_slot_target(u8) { return nullptr; }

unsigned paravirt_patch_default(u8 type, u16, void *insn_buff, unsigned long addr, unsigned len)
{
	return paravirt_patch_target(type, paravirt_slot_target(type), insn_buff, addr, len);
}

unsigned native_patch(u8 type, u16, void *insn_buff, unsigned long addr, unsigned len)
{
	for (const native_insns &n : natives)
		if (n.type == type)
			return paravirt_patch_insns(insn_buff, len, n.bytes, n.bytes + n.len);
	return paravirt_patch_target(type, paravirt_slot_target(type), insn_buff, addr, len);
}
