// User copies that touch a slab object must stay inside the object's
// user-copyable region.
#include <korva/printk.h>
#include <korva/uaccess.h>
#include "slab.h"

void __check_heap_object(const void *ptr, unsigned long n, page *pg, bool to_user)
{
	kmem_cache *s = pg->slab_cache;
	auto p = reinterpret_cast<unsigned long>(ptr);
	auto start = reinterpret_cast<unsigned long>(page_address(pg));
	if (p < start) {
		usercopy_abort("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);
		return;
	}
	unsigned long offset = (p - start) % s->size;
	if (offset >= s->useroffset && offset - s->useroffset <= s->usersize &&
	    n <= s->useroffset - offset + s->usersize)
		return;
	size_t object_size = slab_object_usable_size(s);
	if (usercopy_fallback && offset <= object_size && n <= object_size - offset) {
		usercopy_warn("SLUB object", s->name, to_user, offset, n);
		return;
	}
	usercopy_abort("SLUB object", s->name, to_user, offset, n);
}
