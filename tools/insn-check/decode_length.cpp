// The decoder side of insn_check, built like kernel code for the host: it
// includes only the project's headers, the driver only the host's.
#include <asm/insn.h>

int insn_check_length(const unsigned char *buf, int len, int bits)
{
	struct insn insn;
	insn_init(&insn, buf, len, bits == 64);
	if (bits == 16) {
		insn.opnd_bytes = 2;
		insn.addr_bytes = 2;
	}
	insn_get_length(&insn);
	return insn.length;
}
