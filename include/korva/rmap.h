#pragma once
// Anchors of the reverse map of anonymous pages and the interval trees that
// index mappings by the page offsets they cover.
#include <korva/mm_struct.h>
#include <korva/rwlock.h>

void anon_vma_init(void);
int __anon_vma_prepare(vm_area_struct *vma);
inline int anon_vma_prepare(vm_area_struct *vma) { return vma->anon_vma ? 0 : __anon_vma_prepare(vma); }
int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src);
int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma);
void unlink_anon_vmas(vm_area_struct *vma);
void __put_anon_vma(anon_vma *av);
inline void get_anon_vma(anon_vma *av) { atomic_inc(&av->refcount); }
inline void put_anon_vma(anon_vma *av)
{
	if (atomic_dec_and_test(&av->refcount))
		__put_anon_vma(av);
}
inline void anon_vma_lock_write(anon_vma *av) { down_write(&av->root->rwsem); }
inline void anon_vma_unlock_write(anon_vma *av) { up_write(&av->root->rwsem); }
inline void anon_vma_lock_read(anon_vma *av) { down_read(&av->root->rwsem); }
inline void anon_vma_unlock_read(anon_vma *av) { up_read(&av->root->rwsem); }
// Take the mapping out of (and put it back into) the interval trees of its
// anon_vmas around a change of its bounds or page offset.
void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma);
bool is_vma_temporary_stack(vm_area_struct *vma);
unsigned long vma_address(page *pg, vm_area_struct *vma);

// File mappings by page-offset window [vm_pgoff, vm_pgoff + pages - 1].
void vma_interval_tree_insert(vm_area_struct *node, rb_root_cached *root);
void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rb_root_cached *root);
void vma_interval_tree_remove(vm_area_struct *node, rb_root_cached *root);
vm_area_struct *vma_interval_tree_iter_first(rb_root_cached *root, unsigned long start, unsigned long last);
vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long start, unsigned long last);
// The leftmost mapping under node overlapping [start, last]; the rotation callback.
vm_area_struct *vma_interval_tree_subtree_search(vm_area_struct *node, unsigned long start, unsigned long last);
void vma_interval_tree_augment_rotate(rb_node *old, rb_node *n);

// Chains of an anon_vma by the window of their mapping.
void anon_vma_interval_tree_insert(anon_vma_chain *node, rb_root_cached *root);
void anon_vma_interval_tree_remove(anon_vma_chain *node, rb_root_cached *root);
anon_vma_chain *anon_vma_interval_tree_iter_first(rb_root_cached *root, unsigned long start, unsigned long last);
anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long start, unsigned long last);

// Per-page counts and owners (callers hold the entry's page-table lock).
constexpr int RMAP_EXCLUSIVE = 0x01, RMAP_COMPOUND = 0x02;
void __page_set_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, int exclusive);
void do_page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, int flags);
void page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool compound);
void page_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool compound);
void page_add_file_rmap(page *pg, bool compound);
void page_remove_rmap(page *pg, bool compound);
void page_move_anon_rmap(page *pg, vm_area_struct *vma);
anon_vma *page_get_anon_vma(page *pg);
unsigned long page_address_in_vma(page *pg, vm_area_struct *vma);

// A walk over the mappings that may map a page.
struct rmap_walk_control {
	void *arg;
	bool (*rmap_one)(page *pg, vm_area_struct *vma, unsigned long addr, void *arg);
	int (*done)(page *pg);
	anon_vma *(*anon_lock)(page *pg);
	bool (*invalid_vma)(vm_area_struct *vma, void *arg);
};
void rmap_walk_anon(page *pg, rmap_walk_control *rwc, bool locked);
void rmap_walk_file(page *pg, rmap_walk_control *rwc, bool locked);
void rmap_walk(page *pg, rmap_walk_control *rwc);
void rmap_walk_locked(page *pg, rmap_walk_control *rwc);
anon_vma *page_lock_anon_vma_read(page *pg);
void page_unlock_anon_vma_read(anon_vma *av);
void hugepage_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address);
void hugepage_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address);
u64 *mm_find_pmd(mm_struct *mm, unsigned long address);
// Walk filters: mappings a clean or a migration walk skips.
bool invalid_mkclean_vma(vm_area_struct *vma, void *arg);
bool invalid_migration_vma(vm_area_struct *vma, void *arg);
// Completes a batched unmap flush reclaim left pending on mm.
void flush_tlb_batched_pending(mm_struct *mm);
// INTERIM (docs/interim.md): the address_space a file mapping maps, until
// the VFS records exist (M1-04).
void *vma_file_mapping_interim(vm_area_struct *vma);
