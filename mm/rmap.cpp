// Anchors of the reverse map of anonymous pages: every mapping that may
// hold anonymous pages chains to the anon_vma of each generation of its
// fork family; the root's rwsem guards the whole family.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/mmap.h>
#include <korva/rmap.h>
#include <korva/slab.h>

namespace {
kmem_cache *anon_vma_cachep;
kmem_cache *anon_vma_chain_cachep;

void anon_vma_ctor(void *data)
{
	auto *av = static_cast<anon_vma *>(data);
	init_rwsem(&av->rwsem);
	atomic_set(&av->refcount, 0);
	av->rb_root = RB_ROOT_CACHED;
}

anon_vma *anon_vma_alloc()
{
	auto *av = static_cast<anon_vma *>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
	if (av) {
		atomic_set(&av->refcount, 1);
		av->degree = 1;
		av->parent = av;
		av->root = av;
	}
	return av;
}

void anon_vma_free(anon_vma *av)
{
	// A reverse-map walker may still be inside the root's lock: let it leave.
	if (rwsem_is_locked(&av->root->rwsem)) {
		anon_vma_lock_write(av);
		anon_vma_unlock_write(av);
	}
	kmem_cache_free(anon_vma_cachep, av);
}

anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return static_cast<anon_vma_chain *>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}
void anon_vma_chain_free(anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void anon_vma_chain_link(vm_area_struct *vma, anon_vma_chain *avc, anon_vma *av)
{
	avc->vma = vma;
	avc->anon_vma = av;
	list_add(&avc->same_vma, &vma->anon_vma_chain);
	anon_vma_interval_tree_insert(avc, &av->rb_root);
}

anon_vma *lock_anon_vma_root(anon_vma *root, anon_vma *av)
{
	anon_vma *new_root = av->root;
	if (new_root != root) {
		if (WARN_ON_ONCE(root))
			up_write(&root->rwsem);
		root = new_root;
		down_write(&root->rwsem);
	}
	return root;
}

void unlock_anon_vma_root(anon_vma *root)
{
	if (root)
		up_write(&root->rwsem);
}

anon_vma_chain *avc_of(list_head *l) { return list_entry(l, anon_vma_chain, same_vma); }
} // namespace

void anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0,
					    SLAB_DESTROY_BY_RCU | SLAB_PANIC | SLAB_MEMCG_ACCOUNT, anon_vma_ctor);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 8,
						  SLAB_PANIC | SLAB_MEMCG_ACCOUNT, nullptr);
}

int __anon_vma_prepare(vm_area_struct *vma)
{
	mm_struct *mm = vma->vm_mm;
	anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;
	anon_vma *av = find_mergeable_anon_vma(vma), *allocated = nullptr;
	if (!av) {
		av = anon_vma_alloc();
		if (!av) {
			anon_vma_chain_free(avc);
			return -ENOMEM;
		}
		allocated = av;
	}
	anon_vma_lock_write(av);
	spin_lock(&mm->page_table_lock);
	if (!vma->anon_vma) {
		vma->anon_vma = av;
		anon_vma_chain_link(vma, avc, av);
		av->degree++;
		allocated = nullptr;
		avc = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	anon_vma_unlock_write(av);
	if (allocated)
		put_anon_vma(allocated);
	if (avc)
		anon_vma_chain_free(avc);
	return 0;
}

int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src)
{
	anon_vma *root = nullptr;
	// Oldest anon_vma first.
	for (list_head *l = src->anon_vma_chain.prev; l != &src->anon_vma_chain; l = l->prev) {
		anon_vma_chain *pavc = avc_of(l);
		anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
		if (!avc) {
			unlock_anon_vma_root(root);
			root = nullptr;
			avc = anon_vma_chain_alloc(GFP_KERNEL);
			if (!avc)
				goto enomem_failure;
		}
		anon_vma *av = pavc->anon_vma;
		root = lock_anon_vma_root(root, av);
		anon_vma_chain_link(dst, avc, av);
		// A generation no mapping names as its own, with at most one
		// child, can be reused instead of making a new one.
		if (!dst->anon_vma && av != src->anon_vma && av->degree < 2)
			dst->anon_vma = av;
	}
	if (dst->anon_vma)
		dst->anon_vma->degree++;
	unlock_anon_vma_root(root);
	return 0;

enomem_failure:
	dst->anon_vma = nullptr;
	unlink_anon_vmas(dst);
	return -ENOMEM;
}

int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
	vma->anon_vma = nullptr;
	int error = anon_vma_clone(vma, pvma);
	if (error)
		return error;
	if (vma->anon_vma)
		return 0;
	anon_vma *av = anon_vma_alloc();
	if (!av)
		goto out_error;
	{
		anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (!avc) {
			put_anon_vma(av);
			goto out_error;
		}
		av->root = pvma->anon_vma->root;
		av->parent = pvma->anon_vma;
		get_anon_vma(av->root);
		vma->anon_vma = av;
		anon_vma_lock_write(av);
		anon_vma_chain_link(vma, avc, av);
		av->parent->degree++;
		anon_vma_unlock_write(av);
	}
	return 0;
out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

void unlink_anon_vmas(vm_area_struct *vma)
{
	anon_vma *root = nullptr;
	// Newest first, so that the root comes last.
	list_head *l = vma->anon_vma_chain.next;
	while (l != &vma->anon_vma_chain) {
		list_head *next = l->next;
		anon_vma_chain *avc = avc_of(l);
		anon_vma *av = avc->anon_vma;
		root = lock_anon_vma_root(root, av);
		anon_vma_interval_tree_remove(avc, &av->rb_root);
		// An emptied anon_vma is freed below, outside the root's lock.
		if (RB_EMPTY_ROOT(&av->rb_root.rb_root)) {
			av->parent->degree--;
		} else {
			list_del(&avc->same_vma);
			anon_vma_chain_free(avc);
		}
		l = next;
	}
	if (vma->anon_vma)
		vma->anon_vma->degree--;
	unlock_anon_vma_root(root);

	l = vma->anon_vma_chain.next;
	while (l != &vma->anon_vma_chain) {
		list_head *next = l->next;
		anon_vma_chain *avc = avc_of(l);
		put_anon_vma(avc->anon_vma);
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
		l = next;
	}
}

void __put_anon_vma(anon_vma *av)
{
	anon_vma *root = av->root;
	anon_vma_free(av);
	if (root != av && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma)
{
	anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, &anon_vma_chain::same_vma)
		anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma)
{
	anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, &anon_vma_chain::same_vma)
		anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

bool is_vma_temporary_stack(vm_area_struct *vma)
{
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return false;
	return (vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) == (VM_SEQ_READ | VM_RAND_READ);
}

unsigned long vma_address(page *pg, vm_area_struct *vma)
{
	unsigned long pgoff = pg->index;
	if (pgoff < vma->vm_pgoff)
		return static_cast<unsigned long>(-EFAULT);
	unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
	if (address < vma->vm_start || address >= vma->vm_end)
		return static_cast<unsigned long>(-EFAULT);
	return address;
}
