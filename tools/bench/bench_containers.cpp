// Insert, lookup and erase of the red-black tree, the radix tree and the IDR
// at 10^3 to 10^6 elements, each against std::map on the same keys in the
// same order. Run: build/bench_containers
#include <korva/errno.h>
#include <korva/idr.h>
#include <korva/printk.h>
#include <korva/radix-tree.h>
#include <korva/rbtree.h>
#include <korva/slab.h>

#include <korva/sprintf.h>

#include "bench.h"
#include "../../mm/host_memory.h"

namespace {

struct rb_item {
	rb_node node;
	unsigned long key;
};

u64 rng_state = 88172645463325252ull;
u64 rng()
{
	rng_state ^= rng_state << 13;
	rng_state ^= rng_state >> 7;
	rng_state ^= rng_state << 17;
	return rng_state;
}

// Times of the three operations of one round.
unsigned long long times[3];
void report(const char *, const char *op, unsigned long, unsigned long long ns)
{
	int k = op[0] == 'i' || op[0] == 'a' ? 0 : op[0] == 'l' || op[0] == 'f' ? 1 : 2;
	times[k] = ns;
}

volatile unsigned long sink;

// A round whose set-up or checks fail gives no figure: the first failure is
// reported and the program ends with status 1.
const char *failure;
char failure_text[128];

void fail(const char *what, unsigned long n, long detail)
{
	if (!failure) {
		snprintf(failure_text, sizeof(failure_text), "%s failed at n=%lu (%ld)", what, n, detail);
		failure = failure_text;
	}
}

unsigned long *last_keys; // the keys of the last round, for the reference

void bench_rbtree(unsigned long n)
{
	auto *items = static_cast<rb_item *>(kmalloc_array(n, sizeof(rb_item), GFP_KERNEL));
	if (!items)
		return fail("rbtree allocation", n, -ENOMEM);
	rb_root root = RB_ROOT;
	for (unsigned long i = 0; i < n; i++)
		items[i].key = last_keys[i] = rng();

	unsigned long long t = korva_bench_now_ns();
	for (unsigned long i = 0; i < n; i++) {
		rb_node **link = &root.rb_node, *parent = nullptr;
		while (*link) {
			parent = *link;
			link = items[i].key < rb_entry(parent, rb_item, node)->key ? &parent->rb_left : &parent->rb_right;
		}
		rb_link_node(&items[i].node, parent, link);
		rb_insert_color(&items[i].node, &root);
	}
	report("rbtree", "insert", n, korva_bench_now_ns() - t);

	t = korva_bench_now_ns();
	unsigned long found = 0;
	for (unsigned long i = 0; i < n; i++) {
		unsigned long key = items[(i * 7919) % n].key;
		rb_node *node = root.rb_node;
		while (node) {
			rb_item *it = rb_entry(node, rb_item, node);
			if (key < it->key)
				node = node->rb_left;
			else if (key > it->key)
				node = node->rb_right;
			else {
				found++;
				break;
			}
		}
	}
	sink = found;
	report("rbtree", "lookup", n, korva_bench_now_ns() - t);
	if (found != n)
		fail("rbtree lookup", n, static_cast<long>(found));

	t = korva_bench_now_ns();
	for (unsigned long i = 0; i < n; i++)
		rb_erase(&items[i].node, &root);
	report("rbtree", "erase", n, korva_bench_now_ns() - t);
	kfree(items);
}

void bench_radix(unsigned long n)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	// Indices spread over a range 16 times the count, like sparse file pages.
	auto *idx = static_cast<unsigned long *>(kmalloc_array(n, sizeof(long), GFP_KERNEL));
	if (!idx)
		return fail("radix allocation", n, -ENOMEM);
	for (unsigned long i = 0; i < n; i++)
		idx[i] = last_keys[i] = i * 16 + (rng() & 15);

	int err = 0;
	unsigned long long t = korva_bench_now_ns();
	for (unsigned long i = 0; i < n; i++)
		err |= radix_tree_insert(&root, idx[i], reinterpret_cast<void *>((i + 1) << 3));
	report("radix", "insert", n, korva_bench_now_ns() - t);
	if (err)
		fail("radix insert", n, err);

	t = korva_bench_now_ns();
	unsigned long found = 0;
	for (unsigned long i = 0; i < n; i++)
		found += radix_tree_lookup(&root, idx[(i * 7919) % n]) != nullptr;
	sink = found;
	report("radix", "lookup", n, korva_bench_now_ns() - t);
	if (found != n)
		fail("radix lookup", n, static_cast<long>(found));

	t = korva_bench_now_ns();
	for (unsigned long i = 0; i < n; i++)
		radix_tree_delete(&root, idx[i]);
	report("radix", "erase", n, korva_bench_now_ns() - t);
	kfree(idx);
}

void bench_idr(unsigned long n)
{
	idr idr;
	idr_init(&idr);
	for (unsigned long i = 0; i < n; i++)
		last_keys[i] = i;
	long bad = 0;
	unsigned long long t = korva_bench_now_ns();
	for (unsigned long i = 0; i < n; i++)
		bad |= idr_alloc(&idr, reinterpret_cast<void *>((i + 1) << 3), 0, 0, GFP_KERNEL) != static_cast<long>(i);
	report("idr", "alloc", n, korva_bench_now_ns() - t);
	if (bad)
		fail("idr alloc", n, -ENOMEM);

	t = korva_bench_now_ns();
	unsigned long found = 0;
	for (unsigned long i = 0; i < n; i++)
		found += idr_find(&idr, (i * 7919) % n) != nullptr;
	sink = found;
	report("idr", "find", n, korva_bench_now_ns() - t);
	if (found != n)
		fail("idr find", n, static_cast<long>(found));

	t = korva_bench_now_ns();
	for (unsigned long i = 0; i < n; i++)
		idr_remove(&idr, i);
	report("idr", "remove", n, korva_bench_now_ns() - t);
	idr_destroy(&idr);
}


struct structure {
	const char *name;
	void (*run)(unsigned long n);
	const char *ops[3];
};
const structure structures[] = {
	{"rbtree", bench_rbtree, {"insert", "lookup", "erase"}},
	{"radix", bench_radix, {"insert", "lookup", "delete"}},
	{"idr", bench_idr, {"alloc", "find", "remove"}},
};
} // namespace

int main()
{
	constexpr int ROUNDS = 5;
	// A million elements of each structure need more than the small machine
	// every host program starts with.
	static const host_mem_range ram[] = {{0x100000, 0x100000 + (512ul << 20), 0}};
	host_mm_boot(ram, 1, nullptr);
	for (unsigned long n = 1000; n <= 1000000; n *= 10) {
		last_keys = static_cast<unsigned long *>(kmalloc_array(n, sizeof(long), GFP_KERNEL));
		for (const structure &st : structures) {
			unsigned long long ours[3][ROUNDS], ref[3][ROUNDS];
			for (int r = 0; r < ROUNDS; r++) {
				st.run(n);
				if (failure) {
					printk(KERN_ERR "bench_containers: %s; no figures\n", failure);
					return 1;
				}
				unsigned long long m[3];
				korva_ref_map(n, last_keys, m);
				for (int k = 0; k < 3; k++) {
					ours[k][r] = times[k];
					ref[k][r] = m[k];
				}
			}
			for (int k = 0; k < 3; k++) {
				char name[48];
				snprintf(name, sizeof(name), "%s %s n=%lu", st.name, st.ops[k], n);
				korva_bench_row(name, ours[k], "std::map", ref[k], ROUNDS, nullptr);
			}
		}
		kfree(last_keys);
	}
	return 0;
}
