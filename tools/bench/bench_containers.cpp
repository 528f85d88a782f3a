// Insert, lookup and erase rates of the red-black tree, the radix tree and
// the IDR at 10^3 to 10^6 elements. Run: build/bench_containers
#include <korva/idr.h>
#include <korva/printk.h>
#include <korva/radix-tree.h>
#include <korva/rbtree.h>
#include <korva/slab.h>

extern "C" unsigned long long korva_bench_now_ns(void);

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

void report(const char *what, const char *op, unsigned long n, unsigned long long ns)
{
	unsigned long long rate = ns ? n * 1000000000ull / ns : 0;
	printk("%-6s %-7s n=%-8lu %12llu ops/s\n", what, op, n, rate);
}

volatile unsigned long sink;

void bench_rbtree(unsigned long n)
{
	auto *items = static_cast<rb_item *>(kmalloc_array(n, sizeof(rb_item), GFP_KERNEL));
	rb_root root = RB_ROOT;
	for (unsigned long i = 0; i < n; i++)
		items[i].key = rng();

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
	for (unsigned long i = 0; i < n; i++)
		idx[i] = i * 16 + (rng() & 15);

	unsigned long long t = korva_bench_now_ns();
	for (unsigned long i = 0; i < n; i++)
		radix_tree_insert(&root, idx[i], reinterpret_cast<void *>((i + 1) << 3));
	report("radix", "insert", n, korva_bench_now_ns() - t);

	t = korva_bench_now_ns();
	unsigned long found = 0;
	for (unsigned long i = 0; i < n; i++)
		found += radix_tree_lookup(&root, idx[(i * 7919) % n]) != nullptr;
	sink = found;
	report("radix", "lookup", n, korva_bench_now_ns() - t);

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
	unsigned long long t = korva_bench_now_ns();
	for (unsigned long i = 0; i < n; i++)
		idr_alloc(&idr, reinterpret_cast<void *>((i + 1) << 3), 0, 0, GFP_KERNEL);
	report("idr", "alloc", n, korva_bench_now_ns() - t);

	t = korva_bench_now_ns();
	unsigned long found = 0;
	for (unsigned long i = 0; i < n; i++)
		found += idr_find(&idr, (i * 7919) % n) != nullptr;
	sink = found;
	report("idr", "find", n, korva_bench_now_ns() - t);

	t = korva_bench_now_ns();
	for (unsigned long i = 0; i < n; i++)
		idr_remove(&idr, i);
	report("idr", "remove", n, korva_bench_now_ns() - t);
	idr_destroy(&idr);
}

} // namespace

int main()
{
	for (unsigned long n = 1000; n <= 1000000; n *= 10) {
		bench_rbtree(n);
		bench_radix(n);
		bench_idr(n);
	}
	return 0;
}
