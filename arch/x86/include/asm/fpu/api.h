#pragma once
// Kernel use of the FPU and SSE registers. Kernel code is built without them;
// code that needs them (for instance the compression libraries) runs between
// kernel_fpu_begin() and kernel_fpu_end(), with preemption disabled, and must
// not sleep in between. Borrowing does not nest.
void kernel_fpu_begin(void);
void kernel_fpu_end(void);
void __kernel_fpu_begin(void);
void __kernel_fpu_end(void);
bool irq_fpu_usable(void);
