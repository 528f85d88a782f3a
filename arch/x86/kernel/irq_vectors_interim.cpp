// INTERIM (docs/interim.md): the deferred-error vector belongs to the AMD
// machine-check thresholds; until they land, its handler is a weak
// stand-in that reports the stray vector.
#include <asm/ptrace.h>
#include <korva/compiler.h>
#include <korva/printk.h>

namespace {
void stray(const char *what, pt_regs *regs)
{
	pr_emerg("%s: unexpected vector %ld on CPU 0\n", what, ~static_cast<long>(regs->orig_ax));
}
} // namespace

#define STRAY(fn)                                                                                \
	extern "C" __weak void fn(pt_regs *regs) { stray(#fn, regs); }

STRAY(smp_deferred_error_interrupt)
