// MSR bit operations that tell whether anything changed, and the record
// accessors, on the running CPU.
#include <asm/msr.h>

int msr_read(u32 msr_no, msr *m)
{
	u64 val;
	int err = rdmsrl_safe(msr_no, &val);
	if (!err)
		m->q = val;
	return err;
}

int msr_write(u32 msr_no, const msr *m) { return wrmsrl_safe(msr_no, m->q); }

int msr_set_bit(u32 msr_no, u8 bit) { return msr_flip_bit(rdmsrl_safe, wrmsrl_safe, msr_no, bit, true); }
int msr_clear_bit(u32 msr_no, u8 bit) { return msr_flip_bit(rdmsrl_safe, wrmsrl_safe, msr_no, bit, false); }
