// kmalloc on the running kernel: the zero-size pointer, the step from the
// largest class to whole pages, krealloc, the user-copy check of slab
// objects, and a stress of tagged objects.
#include <korva/init.h>
#include <korva/ktest.h>
#include <korva/mmzone.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/vmstat.h>
#include <korva/string.h>
#include "../slab.h"

static page *head_of(const void *p) { return compound_head(virt_to_page(p)); }

KTEST(kmalloc, zero_size_and_class_edges)
{
	void *z = kmalloc(0, GFP_KERNEL);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(z), 16ul);
	KEXPECT_EQ(ksize(z), 0ul);
	kfree(z);
	kfree(nullptr);

	void *top = kmalloc(8192, GFP_KERNEL);
	KASSERT_TRUE(top != nullptr);
	KEXPECT_TRUE(PageSlab(head_of(top)));
	KEXPECT_EQ(ksize(top), 8192ul);
	kfree(top);

	// One byte more goes to the page allocator as an order-2 compound page.
	void *big = kmalloc(8193, GFP_KERNEL);
	KASSERT_TRUE(big != nullptr);
	page *pg = head_of(big);
	KEXPECT_FALSE(PageSlab(pg));
	KEXPECT_TRUE(PageHead(pg));
	KEXPECT_EQ(compound_order(pg), 2u);
	KEXPECT_EQ(ksize(big), 16384ul);
	unsigned long free_before = global_zone_page_state(NR_FREE_PAGES);
	kfree(big);
	KEXPECT_GE(global_zone_page_state(NR_FREE_PAGES), free_before);

	void *small = kmalloc(65, GFP_KERNEL);
	KEXPECT_EQ(ksize(small), 96ul);
	kfree(small);
}

// kmalloc finds its class by its own inline lookup: it must land in the
// cache kmalloc_slab names, at every edge of the table.
KTEST(kmalloc, classes_match_kmalloc_slab)
{
	static const size_t sizes[] = {1, 8, 9, 64, 65, 96, 97, 128, 129, 192, 193, 256, 257, 4097, 8192};
	for (size_t size : sizes) {
		void *p = kmalloc(size, GFP_KERNEL);
		KASSERT_TRUE(p != nullptr);
		KEXPECT_TRUE(head_of(p)->slab_cache == kmalloc_slab(size, GFP_KERNEL));
		kfree(p);
	}
}

KTEST(kmalloc, krealloc_grows_keeps_and_frees)
{
	auto *p = static_cast<char *>(kmalloc(20, GFP_KERNEL));
	KASSERT_TRUE(p != nullptr);
	memcpy(p, "korva-krealloc-test", 20);
	// Within the usable size (32) the buffer stays where it is.
	KEXPECT_TRUE(krealloc(p, 30, GFP_KERNEL) == p);
	auto *q = static_cast<char *>(krealloc(p, 300, GFP_KERNEL));
	KASSERT_TRUE(q != nullptr);
	KEXPECT_STREQ(q, "korva-krealloc-test");
	KEXPECT_EQ(ksize(q), 512ul);
	// __krealloc keeps the old buffer.
	auto *r = static_cast<char *>(__krealloc(q, 1000, GFP_KERNEL));
	KASSERT_TRUE(r != nullptr && r != q);
	KEXPECT_STREQ(r, "korva-krealloc-test");
	kfree(r);
	KEXPECT_TRUE(krealloc(q, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
	KEXPECT_TRUE(krealloc(nullptr, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
	kzfree(nullptr);
	kzfree(ZERO_SIZE_PTR);
	void *z = kmalloc(40, GFP_KERNEL);
	kzfree(z);
}

KTEST(kmalloc, heap_object_copy_bounds)
{
	kmem_cache *s = kmem_cache_create_usercopy("kmalloc_ktest_user", 64, 0, 0, 16, 16, nullptr);
	KASSERT_TRUE(s != nullptr);
	auto *obj = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
	KASSERT_TRUE(obj != nullptr);
	page *pg = head_of(obj);
	// Inside the user region: silent.
	__check_heap_object(obj + 16, 16, pg, true);
	__check_heap_object(obj + 20, 8, pg, false);
	// Outside the region but inside the object: allowed by the fallback.
	__check_heap_object(obj, 64, pg, true);
	kmem_cache_free(s, obj);
	kmem_cache_destroy(s);
}

namespace {
struct tagged {
	u32 magic;
	u32 size;
	u64 serial;
};
constexpr u32 TAG_MAGIC = 0x6b6d6174;

bool fill(void *p, size_t size, u64 serial)
{
	auto *t = static_cast<tagged *>(p);
	t->magic = TAG_MAGIC;
	t->size = static_cast<u32>(size);
	t->serial = serial;
	auto *b = static_cast<u8 *>(p);
	for (size_t i = sizeof(tagged); i < size; i++)
		b[i] = static_cast<u8>(serial + i);
	return true;
}

bool intact(const void *p, size_t size, u64 serial)
{
	auto *t = static_cast<const tagged *>(p);
	if (t->magic != TAG_MAGIC || t->size != size || t->serial != serial)
		return false;
	auto *b = static_cast<const u8 *>(p);
	for (size_t i = sizeof(tagged); i < size; i++)
		if (b[i] != static_cast<u8>(serial + i))
			return false;
	return true;
}
} // namespace

KTEST(kmalloc, tagged_stress)
{
	constexpr unsigned SLOTS = 256;
	static void *slot[SLOTS];
	static size_t sizes[SLOTS];
	static u64 serials[SLOTS];
	u64 rnd = 0x243f6a8885a308d3ull, serial = 0;
	unsigned bad = 0, failed = 0;
	for (unsigned round = 0; round < 20000; round++) {
		rnd ^= rnd << 13;
		rnd ^= rnd >> 7;
		rnd ^= rnd << 17;
		unsigned i = static_cast<unsigned>(rnd % SLOTS);
		if (slot[i]) {
			bad += !intact(slot[i], sizes[i], serials[i]);
			kfree(slot[i]);
			slot[i] = nullptr;
			continue;
		}
		size_t size = sizeof(tagged) + static_cast<size_t>((rnd >> 20) % ((rnd >> 40) & 1 ? 9000 : 300));
		slot[i] = kmalloc(size, GFP_KERNEL);
		if (!slot[i]) {
			failed++;
			continue;
		}
		sizes[i] = size;
		serials[i] = ++serial;
		fill(slot[i], size, serial);
	}
	for (unsigned i = 0; i < SLOTS; i++) {
		if (slot[i]) {
			bad += !intact(slot[i], sizes[i], serials[i]);
			kfree(slot[i]);
			slot[i] = nullptr;
		}
	}
	KEXPECT_EQ(bad, 0u);
	KEXPECT_EQ(failed, 0u);
}

// "ktest_bad_kfree" makes the test image free a page that is neither a slab
// nor a compound page, for the whole-system test of the fatal assertion.
static bool bad_kfree;
static int __init bad_kfree_setup(char *)
{
	bad_kfree = true;
	return 0;
}
early_param("ktest_bad_kfree", bad_kfree_setup);

static int __init bad_kfree_run(void)
{
	if (!bad_kfree)
		return 0;
	page *pg = alloc_pages(GFP_KERNEL, 0);
	pr_info("ktest: freeing a plain page through kfree\n");
	kfree(page_address(pg));
	return 0;
}
late_initcall(bad_kfree_run);
