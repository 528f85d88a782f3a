// Paravirtual call sites: native instructions, direct calls and jumps, and
// sites too short for either.
#include <asm/alternative.h>
#include <asm/paravirt_patch.h>
#include <korva/ktest.h>
#include <korva/string.h>
#include <korva/unaligned.h>

namespace {
constexpr unsigned long SITE = 0xffffffff81002000ul;
void some_routine() {}
} // namespace

KTEST(paravirt_patch, native_instructions_fit_or_stay)
{
	u8 buf[16];
	struct {
		u8 type;
		unsigned len, want;
		u8 first;
	} const cases[] = {
		{PV_IRQ_DISABLE, 1, 1, 0xfa}, {PV_IRQ_DISABLE, 5, 1, 0xfa}, {PV_IRQ_ENABLE, 1, 1, 0xfb},
		{PV_SAVE_FL, 2, 2, 0x9c},     {PV_READ_CR3, 3, 3, 0x0f},    {PV_SWAPGS, 3, 3, 0x0f},
		{PV_USERGS_SYSRET64, 6, 6, 0x0f},
		// Too short for the native bytes: the site is reported full and kept.
		{PV_USERGS_SYSRET64, 5, 5, 0xcc}, {PV_READ_CR2, 2, 2, 0xcc},
	};
	for (auto &c : cases) {
		memset(buf, 0xcc, sizeof(buf));
		KEXPECT_EQ(native_patch(c.type, 0, buf, SITE, c.len), c.want);
		KEXPECT_EQ(buf[0], c.first);
	}
	const u8 sysret[] = {0x0f, 0x01, 0xf8, 0x48, 0x0f, 0x07};
	native_patch(PV_USERGS_SYSRET64, 0, buf, SITE, 6);
	KEXPECT_MEMEQ(buf, sysret, 6);
}

KTEST(paravirt_patch, default_patcher)
{
	u8 buf[16];
	auto target = reinterpret_cast<const void *>(some_routine);
	unsigned long t = reinterpret_cast<unsigned long>(target);
	unsigned long near_site = t + 0x1000; // within reach of a 32-bit displacement

	KEXPECT_EQ(paravirt_patch_target(50, target, buf, near_site, 6), 5u);
	KEXPECT_EQ(buf[0], 0xe8); // an ordinary operation: direct call
	KEXPECT_EQ(near_site + 5 + static_cast<s32>(get_unaligned_le32(buf + 1)), t);
	KEXPECT_EQ(paravirt_patch_target(PV_IRET, target, buf, SITE, 5), 5u);
	KEXPECT_EQ(buf[0], 0xe9); // the return paths jump
	// Too short for a direct call: kept, with one warning.
	memset(buf, 0xcc, sizeof(buf));
	KEXPECT_EQ(paravirt_patch_target(50, target, buf, SITE, 4), 4u);
	KEXPECT_EQ(buf[0], 0xcc);
	// A missing operation traps; the empty routine leaves nothing; the
	// identities are register moves.
	KEXPECT_EQ(paravirt_patch_target(50, nullptr, buf, SITE, 5), 2u);
	KEXPECT_EQ(buf[0], 0x0f);
	KEXPECT_EQ(buf[1], 0x0b);
	KEXPECT_EQ(paravirt_patch_target(50, reinterpret_cast<const void *>(_paravirt_nop), buf, SITE, 5), 0u);
	KEXPECT_EQ(paravirt_patch_target(50, reinterpret_cast<const void *>(_paravirt_ident_64), buf,
					 SITE, 5),
		   3u);
	const u8 mov64[] = {0x48, 0x89, 0xf8};
	KEXPECT_MEMEQ(buf, mov64, 3);
	KEXPECT_EQ(paravirt_patch_target(50, reinterpret_cast<const void *>(_paravirt_ident_32), buf,
					 SITE, 2),
		   2u);
	const u8 mov32[] = {0x89, 0xf8};
	KEXPECT_MEMEQ(buf, mov32, 2);
}
