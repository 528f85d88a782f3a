// The vector allocation matrix.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/irq_matrix.h>
#include <korva/kernel.h>
#include <korva/percpu_alloc.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/sprintf.h>

static cpumap *map_of(irq_matrix *m, unsigned int cpu) { return per_cpu_ptr(m->maps, cpu); }

irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start, unsigned int alloc_end)
{
	if (matrix_bits > IRQ_MATRIX_BITS)
		return nullptr;
	auto *m = static_cast<irq_matrix *>(kzalloc(sizeof(irq_matrix), GFP_KERNEL));
	if (!m)
		return nullptr;
	m->matrix_bits = matrix_bits;
	m->alloc_start = alloc_start;
	m->alloc_end = alloc_end;
	m->alloc_size = alloc_end - alloc_start;
	m->maps = alloc_percpu<cpumap>();
	if (!m->maps) {
		kfree(m);
		return nullptr;
	}
	return m;
}

void __irq_matrix_online(irq_matrix *m, unsigned int cpu)
{
	cpumap *cm = map_of(m, cpu);
	BUG_ON(cm->online);
	if (!cm->initialized) {
		cm->available = m->alloc_size - cm->managed - m->systembits_inalloc;
		cm->initialized = true;
	}
	m->global_available += cm->available;
	cm->online = true;
	m->online_maps++;
}

void __irq_matrix_offline(irq_matrix *m, unsigned int cpu)
{
	cpumap *cm = map_of(m, cpu);
	m->global_available -= cm->available;
	cm->online = false;
	m->online_maps--;
}

void irq_matrix_online(irq_matrix *m) { __irq_matrix_online(m, static_cast<unsigned int>(smp_processor_id())); }
void irq_matrix_offline(irq_matrix *m) { __irq_matrix_offline(m, static_cast<unsigned int>(smp_processor_id())); }

// The first free bit of the allocation area on one map, marked in the
// normal or the managed bitmap; a value >= alloc_end when none is left.
static unsigned int matrix_alloc_area(irq_matrix *m, cpumap *cm, bool managed)
{
	unsigned int end = m->alloc_end;
	bitmap_or(m->scratch_map, cm->managed_map, m->system_map, end);
	bitmap_or(m->scratch_map, m->scratch_map, cm->alloc_map, end);
	unsigned int area = static_cast<unsigned int>(bitmap_find_next_zero_area(m->scratch_map, end, m->alloc_start, 1, 0));
	if (area >= end)
		return area;
	set_bit(area, managed ? cm->managed_map : cm->alloc_map);
	return area;
}

void __irq_matrix_assign_system(irq_matrix *m, unsigned int cpu, unsigned int bit, bool replace)
{
	cpumap *cm = map_of(m, cpu);
	BUG_ON(bit >= m->matrix_bits);
	BUG_ON(m->online_maps > 1 || (m->online_maps && !replace));
	set_bit(bit, m->system_map);
	if (replace) {
		BUG_ON(!test_and_clear_bit(bit, cm->alloc_map));
		cm->allocated--;
		m->total_allocated--;
	}
	if (bit >= m->alloc_start && bit < m->alloc_end)
		m->systembits_inalloc++;
}

void irq_matrix_assign_system(irq_matrix *m, unsigned int bit, bool replace)
{
	__irq_matrix_assign_system(m, static_cast<unsigned int>(smp_processor_id()), bit, replace);
}

void __irq_matrix_assign(irq_matrix *m, unsigned int cpu, unsigned int bit)
{
	cpumap *cm = map_of(m, cpu);
	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(test_and_set_bit(bit, cm->alloc_map)))
		return;
	cm->allocated++;
	m->total_allocated++;
	cm->available--;
	m->global_available--;
}

void irq_matrix_assign(irq_matrix *m, unsigned int bit)
{
	__irq_matrix_assign(m, static_cast<unsigned int>(smp_processor_id()), bit);
}

static void remove_managed_one(irq_matrix *m, unsigned int cpu)
{
	cpumap *cm = map_of(m, cpu);
	if (WARN_ON_ONCE(!cm->managed))
		return;
	bitmap_andnot(m->scratch_map, cm->managed_map, cm->alloc_map, m->alloc_end);
	unsigned int bit = static_cast<unsigned int>(find_first_bit(m->scratch_map, m->alloc_end));
	if (WARN_ON_ONCE(bit >= m->alloc_end))
		return;
	clear_bit(bit, cm->managed_map);
	cm->managed--;
	if (cm->online) {
		cm->available++;
		m->global_available++;
	}
}

int irq_matrix_reserve_managed(irq_matrix *m, const cpumask *msk)
{
	unsigned int cpu, failed_cpu;
	for_each_cpu(cpu, msk) {
		cpumap *cm = map_of(m, cpu);
		unsigned int bit = matrix_alloc_area(m, cm, true);
		if (bit >= m->alloc_end) {
			failed_cpu = cpu;
			for_each_cpu(cpu, msk) {
				if (cpu == failed_cpu)
					break;
				remove_managed_one(m, cpu);
			}
			return -ENOSPC;
		}
		cm->managed++;
		if (cm->online) {
			cm->available--;
			m->global_available--;
		}
	}
	return 0;
}

void irq_matrix_remove_managed(irq_matrix *m, const cpumask *msk)
{
	unsigned int cpu;
	for_each_cpu(cpu, msk)
		remove_managed_one(m, cpu);
}

int irq_matrix_alloc_managed(irq_matrix *m, const cpumask *msk, unsigned int *mapped_cpu)
{
	if (cpumask_empty(msk))
		return -EINVAL;
	unsigned int cpu, best_cpu = UINT_MAX, min_managed = UINT_MAX;
	for_each_cpu(cpu, msk) {
		cpumap *cm = map_of(m, cpu);
		if (!cm->online || cm->managed_allocated > min_managed)
			continue;
		best_cpu = cpu;
		min_managed = cm->managed_allocated;
	}
	if (best_cpu == UINT_MAX)
		return -ENOSPC;
	cpumap *cm = map_of(m, best_cpu);
	bitmap_andnot(m->scratch_map, cm->managed_map, cm->alloc_map, m->alloc_end);
	unsigned int bit = static_cast<unsigned int>(find_first_bit(m->scratch_map, m->alloc_end));
	if (bit >= m->alloc_end)
		return -ENOSPC;
	set_bit(bit, cm->alloc_map);
	cm->allocated++;
	cm->managed_allocated++;
	m->total_allocated++;
	*mapped_cpu = best_cpu;
	return static_cast<int>(bit);
}

void irq_matrix_reserve(irq_matrix *m)
{
	if (m->global_reserved == m->global_available)
		pr_warn("Interrupt reservation exceeds available resources\n");
	m->global_reserved++;
}

void irq_matrix_remove_reserved(irq_matrix *m) { m->global_reserved--; }

int irq_matrix_alloc(irq_matrix *m, const cpumask *msk, bool reserved, unsigned int *mapped_cpu)
{
	if (cpumask_empty(msk))
		return -EINVAL;
	unsigned int cpu, best_cpu = UINT_MAX, maxavl = 0;
	for_each_cpu(cpu, msk) {
		cpumap *cm = map_of(m, cpu);
		if (!cm->online || cm->available <= maxavl)
			continue;
		best_cpu = cpu;
		maxavl = cm->available;
	}
	if (best_cpu == UINT_MAX)
		return -ENOSPC;
	cpumap *cm = map_of(m, best_cpu);
	unsigned int bit = matrix_alloc_area(m, cm, false);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	cm->allocated++;
	cm->available--;
	m->total_allocated++;
	m->global_available--;
	if (reserved)
		m->global_reserved--;
	*mapped_cpu = best_cpu;
	return static_cast<int>(bit);
}

void irq_matrix_free(irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed)
{
	cpumap *cm = map_of(m, cpu);
	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(!test_and_clear_bit(bit, cm->alloc_map)))
		return;
	cm->allocated--;
	if (managed)
		cm->managed_allocated--;
	if (cm->online)
		m->total_allocated--;
	if (!managed) {
		cm->available++;
		if (cm->online)
			m->global_available++;
	}
}

unsigned int irq_matrix_available(irq_matrix *m, bool cpudown)
{
	cpumap *cm = map_of(m, static_cast<unsigned int>(smp_processor_id()));
	if (!cpudown)
		return m->global_available;
	return m->global_available - cm->available;
}

unsigned int irq_matrix_reserved(irq_matrix *m) { return m->global_reserved; }

unsigned int irq_matrix_allocated(irq_matrix *m)
{
	return map_of(m, static_cast<unsigned int>(smp_processor_id()))->allocated;
}

long irq_matrix_debug_show(char *buf, size_t size, irq_matrix *m, int ind)
{
	long n = 0;
	auto left = [&]() { return size - static_cast<size_t>(n); };
	unsigned int nsys = bitmap_weight(m->system_map, m->matrix_bits);
	n += scnprintf(buf + n, left(), "Online bitmaps:   %6u\n", m->online_maps);
	n += scnprintf(buf + n, left(), "Global available: %6u\n", m->global_available);
	n += scnprintf(buf + n, left(), "Global reserved:  %6u\n", m->global_reserved);
	n += scnprintf(buf + n, left(), "Total allocated:  %6u\n", m->total_allocated);
	n += scnprintf(buf + n, left(), "System: %u: %*pbl\n", nsys, m->matrix_bits, m->system_map);
	n += scnprintf(buf + n, left(), "%*s| CPU | avl | man | mac | act | vectors\n", ind, " ");
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		cpumap *cm = map_of(m, cpu);
		n += scnprintf(buf + n, left(), "%*s %4d  %4u  %4u  %4u %4u  %*pbl\n", ind, " ", cpu, cm->available,
			       cm->managed, cm->managed_allocated, cm->allocated, m->matrix_bits, cm->alloc_map);
	}
	return n;
}
