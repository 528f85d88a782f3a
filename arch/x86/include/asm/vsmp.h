#pragma once
// ScaleMP's vSMP platform: several boards shown as one machine through a
// control device at 00:1f.0.
#include <korva/types.h>

extern int is_vsmp;
void vsmp_init(void);

// CPUs of the first board, from the control block's topology register.
int vsmp_topology_maxcpus(u32 topology);
// The interrupt-flag shadow: AC set means interrupts are off whatever IF says.
unsigned long vsmp_flags_saved(unsigned long flags);
unsigned long vsmp_flags_restored(unsigned long flags);
// The shadowing interrupt-flag operations (register-preserving) and the
// patcher installed with them.
extern "C" void vsmp_save_fl_thunk(void), vsmp_restore_fl_thunk(void), vsmp_irq_disable_thunk(void),
	vsmp_irq_enable_thunk(void);
unsigned vsmp_patch(u8 type, u16 clobbers, void *insn_buff, unsigned long addr, unsigned len);
