// The copy and fill sites hold the variant the booted processor's features
// call for, and every user-copy variant reports exact counts at a fault.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <korva/ktest.h>
#include <korva/string.h>

#include "../../../../lib/tests/test_user_page.h"

extern "C" {
extern u8 memcpy_patch_site[], memset_patch_site[], memmove_patch_site[];
void *memcpy_orig(void *, const void *, size_t);
void *memcpy_erms(void *, const void *, size_t);
void *memset_orig(void *, int, size_t);
void *memset_erms(void *, int, size_t);
}
extern alt_instr __alt_instructions[], __alt_instructions_end[];

// The memcpy_64.S and copy_user_generic records use these numbers.
static_assert(X86_FEATURE_REP_GOOD == 112 && X86_FEATURE_ERMS == 297);

namespace {
// Where a relative CALL or JMP at p leads; null for anything else.
const void *branch_target(const u8 *p)
{
	s32 d32;
	switch (p[0]) {
	case 0xe8:
	case 0xe9:
		memcpy(&d32, p + 1, 4);
		return p + 5 + d32;
	case 0xeb:
		return p + 2 + static_cast<s8>(p[1]);
	}
	return nullptr;
}

// The raw address of the last n bytes of the test page.
void *user_end(unsigned n) { return reinterpret_cast<void *>(TEST_VA + PAGE - n); }

bool is_ideal_nop(const u8 *p, unsigned len)
{
	u8 nops[16];
	add_nops(nops, len);
	return memcmp(p, nops, len) == 0;
}

// The site of a copy or fill routine: the ERMS jump, the fast-string NOPs
// or the default jump.
void expect_site(const char *name, const u8 *site, const void *erms, const void *orig)
{
	KTEST_INFO("%s site %5ph\n", name, site);
	if (boot_cpu_has(X86_FEATURE_ERMS))
		KEXPECT_EQ(branch_target(site), erms);
	else if (boot_cpu_has(X86_FEATURE_REP_GOOD))
		KEXPECT_TRUE(is_ideal_nop(site, 5));
	else
		KEXPECT_EQ(branch_target(site), orig);
}
} // namespace

KTEST(string_variants, sites_follow_boot_cpu_features)
{
	KTEST_INFO("erms %d rep_good %d\n", boot_cpu_has(X86_FEATURE_ERMS),
		   boot_cpu_has(X86_FEATURE_REP_GOOD));
	expect_site("memcpy", memcpy_patch_site, reinterpret_cast<const void *>(memcpy_erms),
		    reinterpret_cast<const void *>(memcpy_orig));
	expect_site("memset", memset_patch_site, reinterpret_cast<const void *>(memset_erms),
		    reinterpret_cast<const void *>(memset_orig));

	// memmove's forward path: one rep movsb and return, or a 6-byte NOP.
	static const u8 rep_movsb[] = {0x48, 0x89, 0xd1, 0xf3, 0xa4, 0xc3};
	if (boot_cpu_has(X86_FEATURE_ERMS))
		KEXPECT_MEMEQ(memmove_patch_site, rep_movsb, sizeof(rep_movsb));
	else
		KEXPECT_TRUE(is_ideal_nop(memmove_patch_site, sizeof(rep_movsb)));

	// Every copy_user_generic call site in the image.
	const void *want = boot_cpu_has(X86_FEATURE_ERMS)
				   ? reinterpret_cast<const void *>(copy_user_enhanced_fast_string)
			   : boot_cpu_has(X86_FEATURE_REP_GOOD)
				   ? reinterpret_cast<const void *>(copy_user_generic_string)
				   : reinterpret_cast<const void *>(copy_user_generic_unrolled);
	unsigned sites = 0;
	for (alt_instr *a = __alt_instructions; a < __alt_instructions_end; a++) {
		const u8 *repl = reinterpret_cast<u8 *>(&a->repl_offset) + a->repl_offset;
		if (a->cpuid != X86_FEATURE_ERMS || a->replacementlen != 5 ||
		    branch_target(repl) !=
			    reinterpret_cast<const void *>(copy_user_enhanced_fast_string))
			continue;
		const u8 *site = reinterpret_cast<u8 *>(&a->instr_offset) + a->instr_offset;
		if (site[0] != 0xe8 || branch_target(site) != want) {
			KTEST_INFO("site %pS: %5ph\n", site, site);
			KEXPECT_EQ(branch_target(site), want);
		}
		sites++;
	}
	KEXPECT_TRUE(sites > 0);
}

KTEST(string_variants, user_copies_stop_at_the_fault)
{
	using copy_fn = unsigned long (*)(void *, const void *, unsigned);
	const struct {
		const char *name;
		copy_fn f;
	} variants[] = {
		{"unrolled", copy_user_generic_unrolled},
		{"string", copy_user_generic_string},
		{"enhanced", copy_user_enhanced_fast_string},
	};
	// The user side is the last `ok` bytes of the page: its start is as
	// misaligned as ok is, and the next page faults. The kernel side's
	// offset misaligns it too.
	const struct {
		unsigned len, ok, koff;
	} cases[] = {
		{0, 0, 0},    {5, 3, 0},    {7, 7, 1},	  {20, 13, 0},	{20, 2, 3},
		{64, 64, 0},  {100, 61, 3}, {100, 3, 5},  {200, 0, 0},	{300, 131, 7},
		{300, 200, 0}, {1000, 999, 2}, {1000, 1000, 1},
	};
	static char kbuf[1100], ref[1100];
	test_mapping m;
	for (auto &v : variants) {
		for (auto &c : cases) {
			KTEST_INFO("%s len %u ok %u koff %u\n", v.name, c.len, c.ok, c.koff);
			unsigned done = c.len < c.ok ? c.len : c.ok;
			// From user memory.
			for (unsigned i = 0; i < c.ok; i++)
				tail_backing(c.ok)[i] = static_cast<char>(i * 7 + c.len);
			memset(kbuf, 0x5a, sizeof(kbuf));
			memset(ref, 0x5a, sizeof(ref));
			memcpy(ref + c.koff, tail_backing(c.ok), done);
			KEXPECT_EQ(v.f(kbuf + c.koff, user_end(c.ok), c.len),
				   static_cast<unsigned long>(c.len - done));
			KEXPECT_MEMEQ(kbuf, ref, sizeof(kbuf));
			// To user memory.
			for (unsigned i = 0; i < c.len; i++)
				kbuf[c.koff + i] = static_cast<char>(i * 3 + 1);
			memset(tail_backing(c.ok), 0, c.ok);
			KEXPECT_EQ(v.f(user_end(c.ok), kbuf + c.koff, c.len),
				   static_cast<unsigned long>(c.len - done));
			KEXPECT_MEMEQ(tail_backing(c.ok), kbuf + c.koff, done);
		}
	}
}
