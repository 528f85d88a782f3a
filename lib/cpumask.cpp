// Processor-mask searches that pick the next, a wrapped or a spread
// processor.
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/nodemask.h>

unsigned int cpumask_next(int n, const cpumask *srcp)
{
	return find_next_bit(srcp->bits, nr_cpumask_bits, n + 1);
}

unsigned int cpumask_next_and(int n, const cpumask *src1p, const cpumask *src2p)
{
	return find_next_and_bit(src1p->bits, src2p->bits, nr_cpumask_bits, n + 1);
}

unsigned int cpumask_any_but(const cpumask *mask, unsigned int cpu)
{
	unsigned int i;
	for_each_cpu(i, mask)
		if (i != cpu)
			break;
	return i;
}

unsigned int cpumask_next_wrap(int n, const cpumask *mask, int start, bool wrap)
{
	for (;;) {
		unsigned int next = cpumask_next(n, mask);
		if (wrap && n < start && next >= static_cast<unsigned>(start))
			return nr_cpumask_bits;
		if (next < nr_cpumask_bits)
			return next;
		wrap = true;
		n = -1;
	}
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
	unsigned int cpu;
	i %= num_online_cpus();
	if (node == NUMA_NO_NODE) {
		for_each_cpu(cpu, cpu_online_mask)
			if (i-- == 0)
				return cpu;
	} else {
		const cpumask *local = cpumask_of_node(node);
		for_each_cpu_and(cpu, local, cpu_online_mask)
			if (i-- == 0)
				return cpu;
		for_each_cpu(cpu, cpu_online_mask) {
			if (cpumask_test_cpu(cpu, local))
				continue;
			if (i-- == 0)
				return cpu;
		}
	}
	BUG();
}
