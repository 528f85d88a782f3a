// Slab fast paths: instructions per allocation and free pair.
#include <korva/kbench.h>
#include <korva/slab.h>

KBENCH_GOAL(kmalloc64_kfree, 100)
{
	for (unsigned long i = 0; i < ops; i++) {
		void *p = kmalloc(64, GFP_KERNEL);
		kfree(p);
	}
}

KBENCH_GOAL(kmem_cache_alloc_free, 80)
{
	static kmem_cache *s;
	if (!s)
		s = kmem_cache_create("kbench_cache", 128, 0, SLAB_NO_LEAK_TRACE, nullptr);
	for (unsigned long i = 0; i < ops; i++) {
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		kmem_cache_free(s, p);
	}
}

// Objects of a slab this CPU no longer holds: the free takes the locked
// path that another CPU's free would.
KBENCH_GOAL(kfree_remote_slab, 250)
{
	constexpr unsigned long BATCH = 64;
	void *objs[BATCH];
	for (unsigned long done = 0; done < ops; done += BATCH) {
		unsigned long n = ops - done < BATCH ? ops - done : BATCH;
		for (unsigned long i = 0; i < n; i++)
			objs[i] = kmalloc(256, GFP_KERNEL);
		// Another 256-byte slab becomes this CPU's: most of the batch is
		// then on slabs the CPU does not hold.
		void *spill[32];
		for (auto &x : spill)
			x = kmalloc(256, GFP_KERNEL);
		for (unsigned long i = 0; i < n; i++)
			kfree(objs[i]);
		for (auto &x : spill)
			kfree(x);
	}
}

KBENCH_GOAL(vmalloc_vfree_16k, 7300)
{
	for (unsigned long i = 0; i < ops; i++)
		vfree(vmalloc(16384));
}
