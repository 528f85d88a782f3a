// The vector matrix over four CPU maps: CPU choice, managed reservations,
// system bits and the global counts.
#include <korva/errno.h>
#include <korva/irq_matrix.h>
#include <korva/ktest.h>
#include <korva/percpu_alloc.h>
#include <korva/slab.h>
#include <korva/string.h>

#ifdef KORVA_HOST
void host_percpu_setup(unsigned int ncpus);
extern "C" char __start_korva_percpu[];
char *percpu_copies[4];
#endif

namespace {

const cpumap &map(irq_matrix *m, unsigned int cpu) { return *per_cpu_ptr(m->maps, cpu); }

// A matrix laid out like the x86 vector domain's, with `ncpus` maps; the
// CPU count is raised for the test and put back by the guard.
struct matrix_fixture {
	unsigned int saved_nr;
	irq_matrix *m;
	explicit matrix_fixture(unsigned int ncpus) : saved_nr(nr_cpu_ids)
	{
		m = nullptr;
#ifdef KORVA_HOST
		nr_cpu_ids = ncpus;
		// One set of per-CPU copies for the whole program, made before the
		// first per-CPU allocation so that allocations reach every copy.
		static bool copies = (host_percpu_setup(4), true);
		(void)copies;
		// They live as long as the program: keep them reachable.
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			percpu_copies[cpu] = __start_korva_percpu + __per_cpu_offset[cpu];
#else
		// The maps are per-CPU: only possible processors have a copy.
		if (ncpus > cpumask_weight(cpu_possible_mask))
			return;
#endif
		m = irq_alloc_matrix(256, 0x20, 0xec);
#ifdef KORVA_HOST
		// The host allocator zeroes only the copies that existed at its
		// first allocation, made before these.
		for (unsigned int cpu = 0; m && cpu < ncpus; cpu++)
			memset(per_cpu_ptr(m->maps, cpu), 0, sizeof(cpumap));
#endif
	}
	~matrix_fixture()
	{
		if (m) {
			free_percpu(m->maps);
			kfree(m);
		}
		nr_cpu_ids = saved_nr;
	}
	template <typename... C> static cpumask mask(C... cpus)
	{
		cpumask c;
		cpumask_clear(&c);
		(cpumask_set_cpu(static_cast<unsigned int>(cpus), &c), ...);
		return c;
	}
};

} // namespace

KTEST(irq_matrix, cpu_choice_and_counts)
{
	matrix_fixture f(4);
	irq_matrix *m = f.m;
	if (!m)
		KTEST_SKIP("fewer possible processors");
	KASSERT_TRUE(m != nullptr);
	KEXPECT_TRUE(irq_alloc_matrix(257, 0, 1) == nullptr);

	// System bits are marked before any map but the boot CPU's is online.
	__irq_matrix_assign_system(m, 0, 0x20, false);
	__irq_matrix_assign_system(m, 0, 0x80, false);
	__irq_matrix_assign_system(m, 0, 0xfe, false); // outside the area
	KEXPECT_EQ(m->systembits_inalloc, 2u);
	for (unsigned int cpu = 0; cpu < 3; cpu++)
		__irq_matrix_online(m, cpu);
	const unsigned int per_cpu_avl = 0xec - 0x20 - 2;
	KEXPECT_EQ(m->global_available, 3 * per_cpu_avl);

	// Equal availability: the lowest CPU wins; the first bit skips 0x20.
	unsigned int cpu = 99;
	cpumask all = f.mask(0, 1, 2, 3);
	int bit = irq_matrix_alloc(m, &all, false, &cpu);
	KEXPECT_EQ(bit, 0x21);
	KEXPECT_EQ(cpu, 0u);
	// Now CPU 1 has the most.
	bit = irq_matrix_alloc(m, &all, false, &cpu);
	KEXPECT_EQ(cpu, 1u);
	KEXPECT_EQ(m->total_allocated, 2u);
	KEXPECT_EQ(m->global_available, 3 * per_cpu_avl - 2);

	// Offline CPU 3 is never chosen; an empty mask is -EINVAL.
	cpumask only3 = f.mask(3);
	KEXPECT_EQ(irq_matrix_alloc(m, &only3, false, &cpu), -ENOSPC);
	cpumask none = f.mask();
	KEXPECT_EQ(irq_matrix_alloc(m, &none, false, &cpu), -EINVAL);

	// Free, then a bit freed twice only warns.
	irq_matrix_free(m, 1, static_cast<unsigned int>(bit), false);
	irq_matrix_free(m, 1, static_cast<unsigned int>(bit), false);
	KEXPECT_EQ(m->total_allocated, 1u);

	// Offline and back keeps the map's own count.
	__irq_matrix_offline(m, 0);
	KEXPECT_EQ(m->global_available, 2 * per_cpu_avl);
	__irq_matrix_online(m, 0);
	KEXPECT_EQ(map(m, 0).available, per_cpu_avl - 1);

	// A system bit replacing an allocation on the boot CPU.
	__irq_matrix_assign(m, 0, 0x30);
	unsigned int before = m->total_allocated;
	__irq_matrix_offline(m, 1);
	__irq_matrix_offline(m, 2);
	__irq_matrix_assign_system(m, 0, 0x30, true);
	KEXPECT_EQ(m->total_allocated, before - 1);
	KEXPECT_TRUE(test_bit(0x30, m->system_map));
	KEXPECT_FALSE(test_bit(0x30, map(m, 0).alloc_map));
}

KTEST(irq_matrix, only_online_cpu_is_full)
{
	matrix_fixture f(2);
	irq_matrix *m = f.m;
	if (!m)
		KTEST_SKIP("fewer possible processors");
	__irq_matrix_online(m, 0);
	cpumask both = f.mask(0, 1);
	unsigned int cpu;
	for (unsigned int i = 0; i < 0xec - 0x20; i++)
		KASSERT_GE(irq_matrix_alloc(m, &both, false, &cpu), 0x20);
	KEXPECT_EQ(map(m, 0).available, 0u);
	// CPU 1 is offline with all its bits free: still no space.
	KEXPECT_EQ(irq_matrix_alloc(m, &both, false, &cpu), -ENOSPC);
}

KTEST(irq_matrix, managed_reservations)
{
	matrix_fixture f(3);
	irq_matrix *m = f.m;
	if (!m)
		KTEST_SKIP("fewer possible processors");
	for (unsigned int cpu = 0; cpu < 3; cpu++)
		__irq_matrix_online(m, cpu);
	unsigned int avl = m->global_available;
	cpumask all = f.mask(0, 1, 2);
	KASSERT_EQ(irq_matrix_reserve_managed(m, &all), 0);
	KEXPECT_EQ(m->global_available, avl - 3);

	// Equal managed counts: the highest CPU wins.
	unsigned int cpu;
	int bit = irq_matrix_alloc_managed(m, &all, &cpu);
	KEXPECT_EQ(cpu, 2u);
	KEXPECT_EQ(bit, 0x20);
	KEXPECT_EQ(m->global_available, avl - 3);
	// Freeing keeps the reservation; the next managed allocation finds it.
	irq_matrix_free(m, 2, static_cast<unsigned int>(bit), true);
	KEXPECT_EQ(map(m, 2).available, map(m, 0).available);
	cpumask only2 = f.mask(2);
	KEXPECT_EQ(irq_matrix_alloc_managed(m, &only2, &cpu), 0x20);
	KEXPECT_EQ(irq_matrix_alloc_managed(m, &only2, &cpu), -ENOSPC);

	// Fill CPU 2 completely: a reservation over all three is undone on
	// CPUs 0 and 1 and fails.
	while (irq_matrix_alloc(m, &only2, false, &cpu) >= 0)
		;
	unsigned int man0 = map(m, 0).managed, man1 = map(m, 1).managed;
	KEXPECT_EQ(irq_matrix_reserve_managed(m, &all), -ENOSPC);
	KEXPECT_EQ(map(m, 0).managed, man0);
	KEXPECT_EQ(map(m, 1).managed, man1);

	irq_matrix_remove_managed(m, &all);
	KEXPECT_EQ(map(m, 0).managed, 0u);
	KEXPECT_EQ(map(m, 2).managed, 1u); // its bit is allocated: kept
}

KTEST(irq_matrix, global_reservation_warning)
{
	matrix_fixture f(1);
	irq_matrix *m = f.m;
	if (!m)
		KTEST_SKIP("fewer possible processors");
	__irq_matrix_online(m, 0);
	m->global_available = 1;
	irq_matrix_reserve(m); // 0 == 1? no message
	irq_matrix_reserve(m); // 1 == 1: the message
	irq_matrix_reserve(m);
	KEXPECT_EQ(irq_matrix_reserved(m), 3u);
	irq_matrix_remove_reserved(m);
	KEXPECT_EQ(irq_matrix_reserved(m), 2u);
	m->global_available = map(m, 0).available;
	unsigned int cpu;
	cpumask one = f.mask(0);
	KEXPECT_GE(irq_matrix_alloc(m, &one, true, &cpu), 0x20);
	KEXPECT_EQ(irq_matrix_reserved(m), 1u);
}

#ifdef KORVA_HOST
extern "C" bool korva_host_dies(void (*fn)(void *), void *arg);

// A system bit must lie inside the map: the last bit is taken, the first
// bit past the end is a bug trap, not a write past the bitmap.
KTEST(irq_matrix, system_bit_bounds)
{
	static const struct {
		unsigned int matrix_bits, bit;
		bool dies;
	} cases[] = {
		{256, 255, false}, {256, 256, true}, {256, 300, true}, {64, 63, false}, {64, 64, true}, {1, 0, false},
	};
	for (const auto &c : cases) {
		struct arg_t {
			unsigned int matrix_bits, bit;
		} arg = {c.matrix_bits, c.bit};
		auto mark = [](void *p) {
			auto *a = static_cast<arg_t *>(p);
			irq_matrix *m = irq_alloc_matrix(a->matrix_bits, 0, a->matrix_bits);
			__irq_matrix_assign_system(m, 0, a->bit, false);
			free_percpu(m->maps);
			kfree(m);
		};
		bool died = korva_host_dies(mark, &arg);
		if (died != c.dies)
			KTEST_INFO("matrix_bits %u bit %u\n", c.matrix_bits, c.bit);
		KEXPECT_EQ(died, c.dies);
	}
	// The last bit, marked in the parent too: set and counted in the area.
	matrix_fixture f(1);
	__irq_matrix_assign_system(f.m, 0, 255, false);
	KEXPECT_TRUE(test_bit(255, f.m->system_map));
	KEXPECT_EQ(f.m->systembits_inalloc, 0u);
}
#endif
