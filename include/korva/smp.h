#pragma once
// The running CPU's number. smp_processor_id() is for callers that hold the
// CPU (preemption or migration disabled); raw_ says the caller accepts that
// the answer may be stale by the time it is used.
#include <korva/percpu.h>

__always_inline int raw_smp_processor_id() { return this_cpu_read(cpu_number); }
__always_inline int smp_processor_id() { return raw_smp_processor_id(); }
