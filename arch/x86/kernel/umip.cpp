// With user-mode instruction prevention on, SGDT, SIDT, SLDT, SMSW and STR
// fault in user mode. Old 32-bit programs that use SGDT, SIDT or SMSW get
// fixed dummy results instead, so that no kernel table address leaks.
#include <asm/insn-eval.h>
#include <asm/insn.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/umip.h>
#include <korva/printk.h>
#include <korva/ratelimit.h>
#include <korva/sched.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/uaccess.h>

namespace {
enum umip_insn { UMIP_INST_SGDT, UMIP_INST_SIDT, UMIP_INST_SMSW, UMIP_INST_SLDT, UMIP_INST_STR };
constexpr const char *umip_insns[] = {"SGDT", "SIDT", "SMSW", "SLDT", "STR"};

constexpr u32 UMIP_DUMMY_GDT_BASE = 0xfffe0000;
constexpr u32 UMIP_DUMMY_IDT_BASE = 0xffff0000;
// Protected mode, monitor coprocessor, extension type, numeric error,
// write protect, alignment mask and paging.
constexpr u32 UMIP_SMSW_VALUE = 0x80050033;
constexpr int UMIP_GDT_IDT_BASE_SIZE = 4, UMIP_GDT_IDT_LIMIT_SIZE = 2;

ratelimit_state umip_ratelimit = RATELIMIT_STATE_INIT(30000 /* two minutes */, 5);

__printf(3, 4) void umip_printk(const pt_regs *regs, const char *log_level, const char *fmt, ...)
{
	if (!__ratelimit(&umip_ratelimit))
		return;
	va_list args;
	va_start(args, fmt);
	va_format vaf = {fmt, &args};
	printk("%sumip: %s[%d] ip:%lx sp:%lx: %pV", log_level, current->comm, current->pid, regs->ip,
	       regs->sp, &vaf);
	va_end(args);
}

// The instruction kind, or -1 for anything that is not one of the five.
int identify_insn(insn *in)
{
	insn_get_modrm(in);
	if (!in->modrm.nbytes)
		return -1;
	if (in->opcode.bytes[0] != 0x0f)
		return -1;
	int reg = X86_MODRM_REG(in->modrm.value);
	if (in->opcode.bytes[1] == 0x01) {
		switch (reg) {
		case 0: return UMIP_INST_SGDT;
		case 1: return UMIP_INST_SIDT;
		case 4: return UMIP_INST_SMSW;
		default: return -1;
		}
	} else if (in->opcode.bytes[1] == 0x00) {
		if (reg == 0)
			return UMIP_INST_SLDT;
		if (reg == 1)
			return UMIP_INST_STR;
	}
	return -1;
}

// The result bytes and their count, or -22 when the instruction is not
// emulated as encoded.
int emulate_umip_insn(insn *in, int umip_inst, u8 *data, int *data_size)
{
	if (umip_inst == UMIP_INST_SGDT || umip_inst == UMIP_INST_SIDT) {
		// A register operand is an invalid encoding.
		if (X86_MODRM_MOD(in->modrm.value) == 3)
			return -22;
		u32 base = umip_inst == UMIP_INST_SGDT ? UMIP_DUMMY_GDT_BASE : UMIP_DUMMY_IDT_BASE;
		u16 limit = 0;
		memcpy(data + 2, &base, sizeof(base));
		memcpy(data, &limit, sizeof(limit));
		*data_size = UMIP_GDT_IDT_BASE_SIZE + UMIP_GDT_IDT_LIMIT_SIZE;
	} else if (umip_inst == UMIP_INST_SMSW) {
		u32 v = UMIP_SMSW_VALUE;
		memcpy(data, &v, sizeof(v));
		// A memory operand takes the low word only; a register the
		// operand size.
		*data_size = X86_MODRM_MOD(in->modrm.value) == 3 ? in->opnd_bytes : 2;
	} else {
		return -22;
	}
	return 0;
}

void force_sig_info_umip_fault(unsigned long addr, pt_regs *regs)
{
	current->thread.cr2 = addr;
	current->thread.error_code = 6; // user, write
	current->thread.trap_nr = X86_TRAP_PF;
	if (show_unhandled_signals)
		umip_printk(regs, KERN_ERR, "segfault in emulation. error%x\n", 6);
	force_sig_interim(SIGSEGV, SEGV_MAPERR, addr, regs);
}
} // namespace

bool fixup_umip_exception(pt_regs *regs)
{
	if (!regs)
		return false;
	bool user_64bit = regs->cs == 0x33 || regs->cs == insn_eval->extra_user_64bit_cs();
	unsigned long seg_base = 0;
	if (!user_64bit) {
		seg_base = insn_get_seg_base(regs, INAT_SEG_REG_CS);
		if (seg_base == ~0ul)
			return false;
	}

	u8 buf[MAX_INSN_SIZE];
	unsigned long not_copied =
		copy_from_user(buf, user_ptr<const void>::from_addr(seg_base + regs->ip), sizeof(buf));
	int nr_copied = static_cast<int>(sizeof(buf) - not_copied);
	if (nr_copied <= 0)
		return false;

	insn in;
	insn_init(&in, buf, nr_copied, user_64bit);
	int params = insn_get_code_seg_params(regs);
	if (params == -22)
		return false;
	in.addr_bytes = static_cast<unsigned char>(INSN_CODE_SEG_ADDR_SZ(params));
	in.opnd_bytes = static_cast<unsigned char>(INSN_CODE_SEG_OPND_SZ(params));
	insn_get_length(&in);
	if (nr_copied < in.length)
		return false;

	int umip_inst = identify_insn(&in);
	if (umip_inst < 0)
		return false;
	umip_printk(regs, KERN_WARNING, "%s instruction cannot be used by applications.\n",
		    umip_insns[umip_inst]);
	if (umip_inst > UMIP_INST_SMSW || user_64bit)
		return false;
	umip_printk(regs, KERN_WARNING, "For now, expensive software emulation returns the result.\n");

	u8 dummy_data[8];
	int dummy_data_size;
	if (emulate_umip_insn(&in, umip_inst, dummy_data, &dummy_data_size))
		return false;

	if (X86_MODRM_MOD(in.modrm.value) == 3) {
		int reg_offset = insn_get_modrm_rm_off(&in, regs);
		if (reg_offset < 0)
			return false;
		memcpy(reinterpret_cast<u8 *>(regs) + reg_offset, dummy_data, dummy_data_size);
	} else {
		void *uaddr = insn_get_addr_ref(&in, regs);
		if (reinterpret_cast<unsigned long>(uaddr) == ~0ul)
			return false;
		auto dst = user_ptr<void>::from_addr(reinterpret_cast<unsigned long>(uaddr));
		if (copy_to_user(dst, dummy_data, dummy_data_size)) {
			force_sig_info_umip_fault(reinterpret_cast<unsigned long>(uaddr), regs);
			return true;
		}
	}
	regs->ip += in.length;
	return true;
}
