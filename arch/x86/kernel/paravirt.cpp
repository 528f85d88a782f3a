// The native patcher and the walk over the image's paravirtual sites.
#include <asm/alternative.h>
#include <asm/paravirt_patch.h>
#include <asm/paravirt_types.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/string.h>

void __init apply_paravirt(paravirt_patch_site *start, paravirt_patch_site *end)
{
	u8 insn_buff[ALT_PATCH_BUF];
	for (paravirt_patch_site *p = start; p < end; p++) {
		BUG_ON(p->len == 255);
		memcpy(insn_buff, p->instr, p->len);
		// The platform's patcher: native instructions unless a guest
		// installed operations of its own.
		unsigned used = pv_init_ops.patch(p->instrtype, p->clobbers, insn_buff,
						  reinterpret_cast<unsigned long>(p->instr), p->len);
		BUG_ON(used > p->len);
		add_nops(insn_buff + used, p->len - used);
		text_poke_early(p->instr, insn_buff, p->len);
	}
}
