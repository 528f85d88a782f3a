// FPU state bookkeeping that needs no registers: the math-error signal code.
#include <asm/fpu/internal.h>

int fpu__exception_code(fpu *fpu, int trap_nr)
{
	constexpr int X86_TRAP_MF = 16;
	unsigned err;
	if (trap_nr == X86_TRAP_MF) {
		const fxregs_state &fx = fpu->state.fxsave;
		err = fx.swd & ~fx.cwd;
	} else {
		// Exception flags are bits 0-5, their masks bits 7-12.
		unsigned mxcsr = fpu->state.fxsave.mxcsr;
		err = mxcsr & ~(mxcsr >> 7);
	}
	if (err & 0x001)
		return FPE_FLTINV;
	if (err & 0x004)
		return FPE_FLTDIV;
	if (err & 0x008)
		return FPE_FLTOVF;
	if (err & 0x012)
		return FPE_FLTUND;
	if (err & 0x020)
		return FPE_FLTRES;
	return 0;
}
