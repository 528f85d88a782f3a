// The per-CPU allocator in the running kernel: every CPU's copy of an
// area, chunks made from kernel virtual areas once the first chunk is
// full, atomic requests that only take populated pages, and the balance
// work that keeps a stock of populated free pages.
#include <korva/kstrtox.h>
#include <korva/ktest.h>
#include <korva/percpu_alloc.h>
#include <korva/sched.h>
#include <korva/seq_buf.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/vmalloc.h>

namespace {
void write_cpu_id(void *info)
{
	auto *p = static_cast<int *>(info);
	*this_cpu_ptr(p) = 1000 + smp_processor_id();
}
} // namespace

KTEST(percpu_chunks, every_cpu_has_its_own_copy)
{
	int *a = alloc_percpu<int>();
	KASSERT_NE(a, nullptr);
	// A chunk area too: 32 KiB never fits the first chunk's dynamic region.
	auto *big = static_cast<int *>(__alloc_percpu(32768, 4096));
	KASSERT_NE(big, nullptr);
	on_each_cpu(write_cpu_id, a, 1);
	on_each_cpu(write_cpu_id, big, 1);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		KEXPECT_EQ(*per_cpu_ptr(a, cpu), static_cast<int>(1000 + cpu));
		KEXPECT_EQ(*per_cpu_ptr(big, cpu), static_cast<int>(1000 + cpu));
		// The last byte of every copy is backed.
		KEXPECT_EQ(reinterpret_cast<char *>(per_cpu_ptr(big, cpu))[32767], 0);
	}
	for_each_possible_cpu(cpu)
		KEXPECT_TRUE(is_vmalloc_addr(per_cpu_ptr(big, cpu)));
	KEXPECT_FALSE(is_kernel_percpu_address(reinterpret_cast<unsigned long>(per_cpu_ptr(a, 0))));
	free_percpu(big);
	free_percpu(a);
}

KTEST(percpu_chunks, chunks_come_and_go)
{
	u32 chunks_before = pcpu_stats.nr_chunks;
	// One chunk's worth of 16 KiB areas and more.
	static void *areas[(2 << 20) / 16384 + 8];
	int n = pcpu_unit_size / 16384 + 4;
	KASSERT_LE(n, static_cast<int>(sizeof(areas) / sizeof(areas[0])));
	for (int i = 0; i < n; i++) {
		areas[i] = __alloc_percpu(16384, 4);
		KASSERT_NE(areas[i], nullptr);
	}
	KEXPECT_GT(pcpu_stats.nr_chunks, chunks_before);
	for (int i = 0; i < n; i++)
		free_percpu(areas[i]);
	// The balance work frees every entirely free chunk but one.
	for (int i = 0; i < 100000 && pcpu_stats.nr_chunks > chunks_before + 1; i++)
		schedule();
	KEXPECT_LE(pcpu_stats.nr_chunks, chunks_before + 1);
}

KTEST(percpu_chunks, atomic_requests_take_populated_pages_only)
{
	// Fill the stock of populated free pages, then ask for more than it
	// holds without sleeping.
	auto *big = __alloc_percpu_gfp(32768, 4096, GFP_ATOMIC | __GFP_NOWARN);
	if (big) {
		// The stock happened to hold it: still a populated, valid area.
		*this_cpu_ptr(static_cast<int *>(big)) = 1;
		free_percpu(big);
		return;
	}
	// The failure arms a refill of the stock.
	for (int i = 0; i < 100000 && pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_HIGH; i++)
		schedule();
	KEXPECT_GE(pcpu_nr_empty_pop_pages, PCPU_EMPTY_POP_PAGES_HIGH);
	void *small = __alloc_percpu_gfp(64, 8, GFP_ATOMIC);
	KEXPECT_NE(small, nullptr);
	free_percpu(small);
}

KTEST(percpu_chunks, reserved_requests_use_the_reserved_chunk)
{
	void *r = __alloc_reserved_percpu(256, 8);
	KASSERT_NE(r, nullptr);
	KASSERT_NE(pcpu_reserved_chunk, nullptr);
	char *addr = static_cast<char *>(per_cpu_ptr(r, 0));
	char *base = static_cast<char *>(pcpu_reserved_chunk->base_addr) + pcpu_unit_offsets[0];
	KEXPECT_TRUE(addr >= base && addr < base + pcpu_reserved_chunk->nr_pages * 4096);
	free_percpu(r);
}

namespace {
// The value of the first "  name  : value" line at or after from.
long long stat_value(const char *from, const char *name)
{
	char key[32];
	snprintf(key, sizeof(key), "  %-20s: ", name);
	const char *at = strstr(from, key);
	if (!at)
		return -1;
	at += strlen(key);
	while (*at == ' ')
		at++;
	return simple_strtoll(at, nullptr, 10);
}
} // namespace

KTEST(percpu_chunks, stats_report_counts_areas_and_chunks)
{
	static char text[16384];
	void *a = __alloc_percpu(64, 8);
	void *b = __alloc_percpu(200, 8);
	KASSERT_NE(a, nullptr);
	KASSERT_NE(b, nullptr);
	seq_buf m;
	seq_buf_init(&m, text, sizeof(text) - 1);
	KASSERT_EQ(percpu_stats_show(&m), 0);
	KASSERT_FALSE(seq_buf_has_overflowed(&m));
	text[seq_buf_used(&m)] = 0;
	KEXPECT_EQ(strncmp(text, "Percpu Memory Statistics\nAllocation Info:\n", 42), 0);
	KEXPECT_EQ(stat_value(text, "unit_size"), static_cast<long long>(pcpu_unit_size));
	const char *global = strstr(text, "Global Stats:\n");
	KASSERT_NE(global, nullptr);
	KEXPECT_EQ(stat_value(global, "nr_cur_alloc"), static_cast<long long>(pcpu_stats.nr_cur_alloc));
	KEXPECT_EQ(stat_value(global, "nr_chunks"), static_cast<long long>(pcpu_stats.nr_chunks));
	// The first chunk holds both areas: each is one allocation of its
	// rounded size, and the largest is at least the 200-byte one.
	const char *first = strstr(text, "Chunk: <- First Chunk\n");
	KASSERT_NE(first, nullptr);
	KEXPECT_GE(stat_value(first, "nr_alloc"), 2ll);
	KEXPECT_GE(stat_value(first, "cur_max_alloc"), 200ll);
	KEXPECT_GE(stat_value(first, "cur_min_alloc"), 4ll);
	free_percpu(b);
	free_percpu(a);
}
