#pragma once
// A reference count whose last put calls a release function.
#include <korva/refcount.h>

struct kref {
	refcount_t refcount;
};

#define KREF_INIT(n) {.refcount = REFCOUNT_INIT(n)}

inline void kref_init(kref *k) { refcount_set(&k->refcount, 1); }
inline unsigned int kref_read(const kref *k) { return refcount_read(&k->refcount); }
inline void kref_get(kref *k) { refcount_inc(&k->refcount); }
// Returns 1 when this put released the object.
inline int kref_put(kref *k, void (*release)(kref *k))
{
	if (refcount_dec_and_test(&k->refcount)) {
		release(k);
		return 1;
	}
	return 0;
}
