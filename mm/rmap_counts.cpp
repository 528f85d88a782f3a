// Per-page reverse-map state: the map counts and node statistics kept as
// entries are added and removed, the owner word of anonymous pages, and
// finding a page's anon_vma and its address in a mapping.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/mmap.h>
#include <korva/mmzone.h>
#include <korva/rcupdate.h>
#include <korva/rmap.h>
#include <korva/vmstat.h>
#include <asm/setup.h>
#include <korva/pagewalk.h>
#include "mmap_file_interim.h"
#include "mmap_internal.h"

namespace {
constexpr unsigned long PAGE_MAPPING_ANON = 1, PAGE_MAPPING_MOVABLE = 2;
constexpr unsigned long PAGE_MAPPING_KSM = PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE;
constexpr unsigned long PAGE_MAPPING_FLAGS = PAGE_MAPPING_KSM;

unsigned long mapping_word(page *p) { return reinterpret_cast<unsigned long>(READ_ONCE(p->mapping)); }
bool page_is_anon(page *p) { return mapping_word(compound_head(p)) & PAGE_MAPPING_ANON; }
bool page_is_ksm(page *p) { return (mapping_word(compound_head(p)) & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_KSM; }

// Returns true when this was the first mapping (the count went from -1 to 0).
bool mapcount_inc(page *p) { return __atomic_add_fetch(&p->_mapcount, 1, __ATOMIC_SEQ_CST) == 0; }
// Returns true when this was the last mapping (the count went negative).
bool mapcount_dec(page *p) { return __atomic_add_fetch(&p->_mapcount, -1, __ATOMIC_SEQ_CST) < 0; }

void clear_page_mlock(page *p)
{
	if (test_and_clear_bit(PG_mlocked, &p->flags))
		__dec_zone_page_state(p, NR_MLOCK);
}
} // namespace

void __page_set_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, int exclusive)
{
	anon_vma *av = vma->anon_vma;
	BUG_ON(!av);
	if (page_is_anon(pg))
		return;
	// Not exclusive: the page may be seen from every mapping of the family.
	if (!exclusive)
		av = av->root;
	pg->mapping = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(av) + PAGE_MAPPING_ANON);
	pg->index = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

void do_page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, int flags)
{
	bool first = mapcount_inc(pg);
	if (first)
		__inc_node_page_state(pg, NR_ANON_MAPPED);
	if (page_is_ksm(pg))
		return;
	if (first)
		__page_set_anon_rmap(pg, vma, address, flags & RMAP_EXCLUSIVE);
}

void page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool compound)
{
	do_page_add_anon_rmap(pg, vma, address, compound ? RMAP_COMPOUND : 0);
}

void page_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool compound)
{
	__set_bit(PG_swapbacked, &pg->flags);
	__atomic_store_n(&pg->_mapcount, 0, __ATOMIC_RELAXED);
	__inc_node_page_state(pg, NR_ANON_MAPPED);
	__page_set_anon_rmap(pg, vma, address, 1);
}

void page_add_file_rmap(page *pg, bool compound)
{
	if (mapcount_inc(pg))
		__inc_node_page_state(pg, NR_FILE_MAPPED);
}

void page_remove_rmap(page *pg, bool compound)
{
	if (!mapcount_dec(pg))
		return;
	__dec_node_page_state(pg, page_is_anon(pg) ? NR_ANON_MAPPED : NR_FILE_MAPPED);
	if (test_bit(PG_mlocked, &pg->flags))
		clear_page_mlock(pg);
}

void page_move_anon_rmap(page *pg, vm_area_struct *vma)
{
	pg = compound_head(pg);
	anon_vma *av = vma->anon_vma;
	BUG_ON(!av);
	// One store: lockless readers see the old or the new owner, tagged.
	WRITE_ONCE(pg->mapping, reinterpret_cast<void *>(reinterpret_cast<unsigned long>(av) + PAGE_MAPPING_ANON));
}

anon_vma *page_get_anon_vma(page *pg)
{
	anon_vma *av = nullptr;
	rcu_read_lock();
	unsigned long word = mapping_word(pg);
	if ((word & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !page_mapped(pg))
		goto out;
	av = reinterpret_cast<anon_vma *>(word - PAGE_MAPPING_ANON);
	if (!atomic_add_unless(&av->refcount, 1, 0)) {
		av = nullptr;
		goto out;
	}
	// Unmapped meanwhile: the record may already serve another family.
	if (!page_mapped(pg)) {
		rcu_read_unlock();
		put_anon_vma(av);
		return nullptr;
	}
out:
	rcu_read_unlock();
	return av;
}

unsigned long page_address_in_vma(page *pg, vm_area_struct *vma)
{
	if (page_is_anon(pg)) {
		anon_vma *page__anon_vma = static_cast<anon_vma *>(page_anon_vma(pg));
		if (!vma->anon_vma || !page__anon_vma || vma->anon_vma->root != page__anon_vma->root)
			return static_cast<unsigned long>(-EFAULT);
	} else if (pg->mapping) {
		if (!vma->vm_file || vma_file_mapping_interim(vma) != pg->mapping)
			return static_cast<unsigned long>(-EFAULT);
	} else {
		return static_cast<unsigned long>(-EFAULT);
	}
	return vma_address(pg, vma);
}

void rmap_walk_anon(page *pg, rmap_walk_control *rwc, bool locked)
{
	anon_vma *av = static_cast<anon_vma *>(page_anon_vma(pg));
	if (!av)
		return;
	if (!locked) {
		if (rwc->anon_lock) {
			av = rwc->anon_lock(pg);
			if (!av)
				return;
		} else {
			av = page_lock_anon_vma_read(pg);
			if (!av)
				return;
		}
	}
	unsigned long pgoff_start = pg->index, pgoff_end = pg->index;
	for (anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&av->rb_root, pgoff_start, pgoff_end); avc;
	     avc = anon_vma_interval_tree_iter_next(avc, pgoff_start, pgoff_end)) {
		vm_area_struct *vma = avc->vma;
		unsigned long address = vma_address(pg, vma);
		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		if (!rwc->rmap_one(pg, vma, address, rwc->arg))
			break;
		if (rwc->done && rwc->done(pg))
			break;
	}
	if (!locked)
		anon_vma_unlock_read(av);
}

void hugepage_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address)
{
	BUG_ON(!vma->anon_vma);
	if (__atomic_add_fetch(&pg[1].compound_mapcount, 1, __ATOMIC_SEQ_CST) == 0)
		__page_set_anon_rmap(pg, vma, address, 0);
}

void hugepage_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address)
{
	BUG_ON(address < vma->vm_start || address >= vma->vm_end);
	__atomic_store_n(&pg[1].compound_mapcount, 0, __ATOMIC_RELAXED);
	__page_set_anon_rmap(pg, vma, address, 1);
}

anon_vma *page_lock_anon_vma_read(page *pg)
{
	anon_vma *av = nullptr;
	rcu_read_lock();
	unsigned long word = mapping_word(pg);
	if ((word & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !page_mapped(pg))
		goto out;
	{
		av = reinterpret_cast<anon_vma *>(word - PAGE_MAPPING_ANON);
		anon_vma *root_anon_vma = READ_ONCE(av->root);
		if (down_read_trylock(&root_anon_vma->rwsem)) {
			// Unmapped meanwhile: the lock may be another family's now.
			if (!page_mapped(pg)) {
				up_read(&root_anon_vma->rwsem);
				av = nullptr;
			}
			goto out;
		}
		if (!atomic_add_unless(&av->refcount, 1, 0)) {
			av = nullptr;
			goto out;
		}
		if (!page_mapped(pg)) {
			rcu_read_unlock();
			put_anon_vma(av);
			return nullptr;
		}
	}
	// Pinned: the record stays an anon_vma while we sleep on its root.
	rcu_read_unlock();
	anon_vma_lock_read(av);
	if (atomic_dec_and_test(&av->refcount)) {
		anon_vma_unlock_read(av);
		__put_anon_vma(av);
		av = nullptr;
	}
	return av;
out:
	rcu_read_unlock();
	return av;
}

void page_unlock_anon_vma_read(anon_vma *av) { anon_vma_unlock_read(av); }

void rmap_walk_file(page *pg, rmap_walk_control *rwc, bool locked)
{
	void *mapping = page_mapping(pg);
	if (!mapping)
		return;
	rb_root_cached *root = mapping_i_mmap_interim(mapping);
	if (!root)
		return;
	if (!locked)
		i_mmap_lock_read_interim(mapping);
	unsigned long pgoff = pg->index;
	for (vm_area_struct *vma = vma_interval_tree_iter_first(root, pgoff, pgoff); vma;
	     vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
		unsigned long address = vma_address(pg, vma);
		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		if (!rwc->rmap_one(pg, vma, address, rwc->arg))
			break;
		if (rwc->done && rwc->done(pg))
			break;
	}
	if (!locked)
		i_mmap_unlock_read_interim(mapping);
}

void rmap_walk(page *pg, rmap_walk_control *rwc)
{
	// Same-page-merged pages have no walker in this build.
	if (page_is_ksm(pg))
		return;
	if (page_is_anon(pg))
		rmap_walk_anon(pg, rwc, false);
	else
		rmap_walk_file(pg, rwc, false);
}

void rmap_walk_locked(page *pg, rmap_walk_control *rwc)
{
	BUG_ON(page_is_ksm(pg));
	if (page_is_anon(pg))
		rmap_walk_anon(pg, rwc, true);
	else
		rmap_walk_file(pg, rwc, true);
}

pmd_t *mm_find_pmd(mm_struct *mm, unsigned long address)
{
	if (!mm->pgd)
		return nullptr;
	u64 pgd = mm->pgd[(address >> 39) & 511];
	if (!(pgd & _PAGE_PRESENT))
		return nullptr;
	u64 pud = static_cast<u64 *>(__va(pgd & PTE_PFN_MASK))[(address >> 30) & 511];
	if (!(pud & _PAGE_PRESENT))
		return nullptr;
	pmd_t *pmd = &static_cast<u64 *>(__va(pud & PTE_PFN_MASK))[(address >> 21) & 511];
	pmd_t v = READ_ONCE(*pmd);
	if (!(v & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE)))
		return nullptr;
	return pmd;
}

bool invalid_mkclean_vma(vm_area_struct *vma, void *) { return !(vma->vm_flags & VM_SHARED); }
bool invalid_migration_vma(vm_area_struct *vma, void *) { return is_vma_temporary_stack(vma); }

void flush_tlb_batched_pending(mm_struct *mm)
{
	if (mm->tlb_flush_batched) {
		flush_tlb_mm_range(mm, 0, ~0ul, 0);
		// A flush issued after this clear would be lost otherwise.
		barrier();
		mm->tlb_flush_batched = false;
	}
}
