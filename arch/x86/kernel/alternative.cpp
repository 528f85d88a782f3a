// Composing patched instruction bytes: NOP tables, re-aiming relative calls
// and jumps, padding. The writes themselves are in text_patching.cpp;
// nothing here touches live text, so it also runs on the host.
#include <asm/alternative.h>
#include <korva/bug.h>
#include <korva/string.h>
#include <korva/unaligned.h>

namespace {
constexpr unsigned char k8nops[] = {
	0x90,
	0x66, 0x90,
	0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x66, 0x90,
};
constexpr unsigned char p6nops[] = {
	0x90,
	0x66, 0x90,
	0x0f, 0x1f, 0x00,
	0x0f, 0x1f, 0x40, 0x00,
	0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00,
	0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x0f, 0x1f, 0x44, 0x00, 0x00,
};
static_assert(sizeof(k8nops) == 41 && sizeof(p6nops) == 41);

// Entry n starts after the n-1 shorter ones: 1 + 2 + ... + (n-1) bytes.
constexpr unsigned nop_start(unsigned n) { return n * (n - 1) / 2; }
} // namespace

const unsigned char *const k8_nops[ASM_NOP_MAX + 2] = {
	nullptr,
	k8nops + nop_start(1), k8nops + nop_start(2), k8nops + nop_start(3), k8nops + nop_start(4),
	k8nops + nop_start(5), k8nops + nop_start(6), k8nops + nop_start(7), k8nops + nop_start(8),
	k8nops + nop_start(9),
};
const unsigned char *const p6_nops[ASM_NOP_MAX + 2] = {
	nullptr,
	p6nops + nop_start(1), p6nops + nop_start(2), p6nops + nop_start(3), p6nops + nop_start(4),
	p6nops + nop_start(5), p6nops + nop_start(6), p6nops + nop_start(7), p6nops + nop_start(8),
	p6nops + nop_start(9),
};
const unsigned char *const *ideal_nops = p6_nops;

const unsigned char *const *ideal_nops_for(int vendor, int family, int model)
{
	constexpr int VENDOR_VAZAR = 0, VENDOR_AMD = 2;
	if (vendor == VENDOR_VAZAR) {
		if (family == 6 && model >= 0x0f && model <= 0x2f && model != 0x1c && model != 0x26 &&
		    model != 0x27)
			return k8_nops;
		return p6_nops;
	}
	if (vendor == VENDOR_AMD)
		return family > 0x0f ? p6_nops : k8_nops;
	return k8_nops;
}

void add_nops(void *insns, unsigned int len)
{
	u8 *p = static_cast<u8 *>(insns);
	while (len > 0) {
		unsigned n = len > ASM_NOP_MAX ? ASM_NOP_MAX : len;
		memcpy(p, ideal_nops[n], n);
		p += n;
		len -= n;
	}
}

namespace {
// A 5-byte JMP re-aimed from its replacement address to the site, in the
// short form when the target lies just ahead.
void recompute_jump(u8 *buf, unsigned long site_addr, unsigned long repl_addr)
{
	unsigned long target = buf[0] == 0xeb ? repl_addr + 2 + static_cast<s8>(buf[1])
					      : repl_addr + 5 + static_cast<s32>(get_unaligned_le32(buf + 1));
	long d = static_cast<long>(target - site_addr);
	if (target >= site_addr && d - 2 <= 127) {
		buf[0] = 0xeb;
		buf[1] = static_cast<u8>(d - 2);
		add_nops(buf + 2, 3);
	} else {
		buf[0] = 0xe9;
		put_unaligned_le32(static_cast<u32>(d - 5), buf + 1);
	}
}
} // namespace

unsigned int alt_compose(u8 *buf, const alt_instr *a, unsigned long site_addr, const u8 *repl,
			 unsigned long repl_addr)
{
	BUG_ON(a->instrlen == 255 || a->cpuid >= ALT_MAX_FEATURE);
	BUG_ON(a->replacementlen > a->instrlen);
	if (a->replacementlen)
		memcpy(buf, repl, a->replacementlen);
	unsigned len = a->replacementlen;
	if (len == 5 && buf[0] == 0xe8) {
		s32 disp = get_unaligned_le32(buf + 1);
		disp += static_cast<s32>(repl_addr - site_addr);
		put_unaligned_le32(static_cast<u32>(disp), buf + 1);
	}
	if (len == 5 && (buf[0] == 0xe9 || buf[0] == 0xeb))
		recompute_jump(buf, site_addr, repl_addr);
	if (len < a->instrlen) {
		add_nops(buf + len, a->instrlen - len);
		len = a->instrlen;
	}
	return len;
}

bool alt_optimize_nops(const alt_instr *a, u8 *site)
{
	if (a->padlen <= 1)
		return false;
	for (unsigned i = 0; i < a->padlen; i++)
		if (site[i] != 0x90)
			return false;
	add_nops(site + a->instrlen - a->padlen, a->padlen);
	return true;
}

unsigned int alt_smp_switch(const s32 *start, const s32 *end, u8 *text, u8 *text_end, u8 from,
			    u8 to, void (*poke)(u8 *addr, u8 val))
{
	unsigned n = 0;
	for (const s32 *poff = start; poff < end; poff++) {
		if (!*poff)
			continue;
		u8 *ptr = reinterpret_cast<u8 *>(const_cast<s32 *>(poff)) + *poff;
		if (ptr < text || ptr >= text_end || *ptr != from)
			continue;
		poke(ptr, to);
		n++;
	}
	return n;
}
