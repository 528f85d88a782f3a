// The delay routines: a calibrated instruction loop until the TSC's rate is
// known, then the TSC (tolerating preemption and migration), or AMD's
// MWAITX timer when the processor has it.
#include <asm/cpufeature.h>
#include <asm/delay.h>
#include <asm/processor.h>
#include <korva/jiffies.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/smp.h>
#include <korva/tsc.h>

static void delay_loop(unsigned long loops)
{
	if (!loops)
		return;
	asm volatile("	test %0,%0\n"
		     "	jz 3f\n"
		     "	jmp 1f\n"
		     ".align 16\n"
		     "1:	jmp 2f\n"
		     ".align 16\n"
		     "2:	dec %0\n"
		     "	jnz 2b\n"
		     "3:	dec %0\n"
		     : "+a"(loops));
}

static u64 rdtsc_ordered_delay(void)
{
	asm volatile("lfence" ::: "memory");
	return rdtsc();
}

static void delay_tsc(unsigned long cycles)
{
	preempt_disable();
	int cpu = smp_processor_id();
	u64 bclock = rdtsc_ordered_delay();
	for (;;) {
		u64 now = rdtsc_ordered_delay();
		if (now - bclock >= cycles)
			break;
		// Real-time tasks may run during a long delay.
		preempt_enable();
		cpu_relax();
		preempt_disable();
		if (unlikely(cpu != smp_processor_id())) {
			// TSCs of two CPUs need not agree: count what was waited
			// and start again on this CPU's counter.
			cycles -= static_cast<unsigned long>(now - bclock);
			cpu = smp_processor_id();
			bclock = rdtsc_ordered_delay();
		}
	}
	preempt_enable();
}

static DEFINE_PER_CPU_ALIGNED(u64, mwaitx_monitor_line);

static void delay_mwaitx(unsigned long cycles)
{
	if (!cycles)
		return;
	u64 start = rdtsc_ordered_delay();
	for (;;) {
		u32 delay = cycles > 0xffffffffUL ? 0xffffffffu : static_cast<u32>(cycles);
		// MONITORX on a quiet per-CPU line, then MWAITX with the timer
		// (extension bit 1) and no deep C-state (hint 0xf0).
		asm volatile(".byte 0x0f, 0x01, 0xfa" ::"a"(this_cpu_ptr(&mwaitx_monitor_line)), "c"(0), "d"(0));
		asm volatile(".byte 0x0f, 0x01, 0xfb" ::"a"(0xf0), "b"(delay), "c"(0x2));
		u64 end = rdtsc_ordered_delay();
		if (cycles <= end - start)
			break;
		cycles -= static_cast<unsigned long>(end - start);
		start = end;
	}
}

static void (*delay_fn)(unsigned long) = delay_loop;

void use_tsc_delay(void)
{
	if (delay_fn == delay_loop)
		delay_fn = delay_tsc;
}

void use_mwaitx_delay(void) { delay_fn = delay_mwaitx; }

int read_current_timer(unsigned long *timer_val)
{
	if (delay_fn == delay_tsc) {
		*timer_val = rdtsc();
		return 0;
	}
	return -1;
}

void __delay(unsigned long loops) { delay_fn(loops); }

void __const_udelay(unsigned long xloops)
{
	unsigned long lpj = this_cpu_read(cpu_info.loops_per_jiffy);
	if (!lpj)
		lpj = loops_per_jiffy;
	__delay(delay_loops_for(xloops, lpj));
}

void __udelay(unsigned long usecs) { __const_udelay(usecs * 0x000010c7); }
void __ndelay(unsigned long nsecs) { __const_udelay(nsecs * 0x00005); }
