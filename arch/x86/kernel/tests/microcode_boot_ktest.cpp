// The microcode loader as the machine booted it: what the early load found
// in the initial RAM file system, and what the save step kept. The system
// tests boot with "microcode_expect=" naming the archive they gave.
#include <asm/microcode.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {
char expect[16];
int __init microcode_expect(char *val)
{
	strscpy(expect, val, sizeof(expect));
	return 0;
}
} // namespace
early_param("microcode_expect", microcode_expect);

KTEST(microcode_boot, what_the_loader_kept)
{
	if (!expect[0])
		KTEST_SKIP("no microcode_expect= on the command line");
	int cached = 0;
	ucode_patch *p;
	list_for_each_entry(p, &microcode_cache, &ucode_patch::plist)
		cached++;
	if (!strcmp(expect, "vm")) {
		// Under the hypervisor bit the loader stays off and its start fails.
		KEXPECT_TRUE(dis_ucode_ldr);
		KEXPECT_EQ(cached, 0);
		KEXPECT_EQ(microcode_init(), -EINVAL);
		return;
	}
	KEXPECT_FALSE(dis_ucode_ldr);
	KEXPECT_TRUE(initrd_gone);
	if (!strcmp(expect, "good")) {
		KEXPECT_EQ(cached, 1);
		KASSERT_TRUE(vazar_ucode_patch != nullptr);
		u32 rev;
		memcpy(&rev, static_cast<u8 *>(vazar_ucode_patch) + 4, 4);
		KEXPECT_EQ(rev, 0x7f000001u);
	} else {
		// A damaged update is refused whole: nothing cached.
		KEXPECT_EQ(cached, 0);
		KEXPECT_TRUE(vazar_ucode_patch == nullptr);
	}
}
