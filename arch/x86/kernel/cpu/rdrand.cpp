// Self-check of the random-number instruction: a processor whose RDRAND
// keeps reporting no data loses the feature rather than stalling callers.
#include <asm/cpufeature.h>
#include <korva/init.h>
#include <korva/printk.h>

namespace {

constexpr int SANITY_CHECK_LOOPS = 8;
constexpr int RDRAND_RETRY_LOOPS = 10;

bool native_rdrand_long(unsigned long *v)
{
	for (int i = 0; i < RDRAND_RETRY_LOOPS; i++) {
		bool ok;
		asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
		if (ok)
			return true;
	}
	return false;
}

} // namespace

bool (*rdrand_long_hook)(unsigned long *v) = native_rdrand_long;

void x86_init_rdrand(cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_RDRAND))
		return;
	for (int i = 0; i < SANITY_CHECK_LOOPS; i++) {
		unsigned long tmp;
		if (!rdrand_long_hook(&tmp)) {
			clear_cpu_cap(c, X86_FEATURE_RDRAND);
			static bool told;
			if (!told) {
				told = true;
				pr_warn("rdrand: disabled\n");
			}
			return;
		}
	}
}

static int __init x86_rdrand_setup(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_RDRAND);
	setup_clear_cpu_cap(X86_FEATURE_RDSEED);
	return 1;
}
__setup("nordrand", x86_rdrand_setup);
