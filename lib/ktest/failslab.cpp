// Test images only: "failslab_at=FUNCTION" or "failslab_at=FUNCTION:TIMES"
// makes a slab allocation made anywhere beneath FUNCTION fail: the TIMES-th
// one (the first by default), so that start-up sites can be checked for how
// they report and survive a failed allocation. Production images keep the
// allocator's own answer, which never fails a call.
#include <asm/boot_layout.h>
#include <korva/atomic.h>
#include <korva/init.h>
#include <korva/jump_label.h>
#include <korva/kallsyms.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {
char failslab_function[KSYM_NAME_LEN];
atomic_t failslab_left = ATOMIC_INIT(0);
} // namespace

static int __init failslab_at_setup(char *str)
{
	char *times = strchr(str, ':');
	int n = 1;
	if (times) {
		*times++ = '\0';
		if (kstrtoint(times, 0, &n) || n < 1) {
			pr_err("failslab: bad count \"%s\"\n", times);
			return 1;
		}
	}
	if (!*str || strlen(str) >= sizeof(failslab_function)) {
		pr_err("failslab: bad function name\n");
		return 1;
	}
	strscpy(failslab_function, str, sizeof(failslab_function));
	atomic_set(&failslab_left, n);
	static_branch_enable(&failslab_key);
	return 1;
}
__setup("failslab_at=", failslab_at_setup);

namespace {
bool return_address_in_function(unsigned long ret)
{
	char name[KSYM_NAME_LEN];
	unsigned long size, offset;
	char *module;
	const char *found = kallsyms_lookup(ret - 1, &size, &offset, &module, name);
	return found && strcmp(found, failslab_function) == 0;
}

// The kernel keeps frame pointers: follow them up the current stack.
bool called_beneath_function(unsigned long caller)
{
	if (return_address_in_function(caller))
		return true;
	const unsigned long lo = reinterpret_cast<unsigned long>(current->stack);
	const unsigned long hi = lo + THREAD_SIZE;
	auto *fp = static_cast<unsigned long *>(__builtin_frame_address(0));
	for (int depth = 0; depth < 32; depth++) {
		const unsigned long at = reinterpret_cast<unsigned long>(fp);
		if (at < lo || at + 2 * sizeof(long) > hi)
			return false;
		if (return_address_in_function(fp[1]))
			return true;
		fp = reinterpret_cast<unsigned long *>(fp[0]);
	}
	return false;
}
} // namespace

bool should_failslab(kmem_cache *, gfp_t, unsigned long caller)
{
	if (atomic_read(&failslab_left) <= 0 || !called_beneath_function(caller))
		return false;
	if (atomic_dec_return(&failslab_left) != 0)
		return false;
	pr_info("failslab: failing an allocation beneath %s, called from %pS\n", failslab_function,
		reinterpret_cast<void *>(caller));
	return true;
}
