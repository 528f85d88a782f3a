#pragma once
// I/O vector iterators: one cursor over user ranges, kernel ranges or page
// fragments, so that read and write paths move data without knowing which.
#include <korva/bvec.h>
#include <korva/checksum.h>
#include <korva/gfp.h>
#include <korva/types.h>
#include <korva/uaccess.h>

struct page;
struct pipe_inode_info;

struct iovec {
	user_ptr<void> iov_base;
	size_t iov_len;
};
struct kvec {
	void *iov_base;
	size_t iov_len;
};
// Revert, duplication and initialisation treat the two alike.
static_assert(sizeof(iovec) == 16 && sizeof(kvec) == 16 && sizeof(bio_vec) == 16);
static_assert(__builtin_offsetof(iovec, iov_len) == __builtin_offsetof(kvec, iov_len));

// The vector record of 32-bit callers: a 32-bit user address and a signed
// 32-bit length.
typedef u32 compat_uptr_t;
typedef s32 compat_ssize_t;
struct compat_iovec {
	compat_uptr_t iov_base;
	compat_ssize_t iov_len;
};
static_assert(sizeof(compat_iovec) == 8 && __builtin_offsetof(compat_iovec, iov_len) == 4);

enum iter_type : int {
	ITER_IOVEC = 0,
	ITER_KVEC = 2,
	ITER_BVEC = 4,
	ITER_PIPE = 8,
};

// Direction bit of iov_iter.type.
constexpr int READ = 0;  // the iterator receives data
constexpr int WRITE = 1; // the iterator supplies data

// The largest page-aligned value below 2 GiB: the longest range one import
// may describe and the most one revert may undo.
constexpr size_t MAX_RW_COUNT = 0x7ffff000;
constexpr unsigned UIO_MAXIOV = 1024;
// The import's type for callers that only want the vector copied and
// summed, without the address-limit check of each segment.
constexpr int CHECK_IOVEC_ONLY = -1;

struct iov_iter {
	int type;
	size_t iov_offset;
	size_t count;
	union {
		const iovec *iov;
		const ::kvec *kvec;
		const bio_vec *bvec;
		pipe_inode_info *pipe;
	};
	union {
		unsigned long nr_segs;
		struct {
			int idx;
			int start_idx;
		};
	};
};

inline bool iov_iter_is_kvec(const iov_iter *i) { return i->type & ITER_KVEC; }
inline bool iov_iter_is_bvec(const iov_iter *i) { return i->type & ITER_BVEC; }
inline bool iov_iter_is_pipe(const iov_iter *i) { return i->type & ITER_PIPE; }
inline int iov_iter_rw(const iov_iter *i) { return i->type & 1; }
inline size_t iov_iter_count(const iov_iter *i) { return i->count; }

void iov_iter_init(iov_iter *i, unsigned direction, const iovec *iov, unsigned long nr_segs,
		   size_t count);
void iov_iter_kvec(iov_iter *i, unsigned direction, const kvec *kvec, unsigned long nr_segs,
		   size_t count);
void iov_iter_bvec(iov_iter *i, unsigned direction, const bio_vec *bvec, unsigned long nr_segs,
		   size_t count);
int import_single_range(int rw, user_ptr<void> buf, size_t len, iovec *iov, iov_iter *i);
// Vectored system calls: copy and check the caller's vector, then build an
// iterator over it. *iov is the caller's array of fast_segs entries on entry
// and, on return, NULL or a new array that the caller frees.
int import_iovec(int type, user_ptr<const iovec> uvector, unsigned nr_segs, unsigned fast_segs,
		 iovec **iov, iov_iter *i);
int compat_import_iovec(int type, user_ptr<const compat_iovec> uvector, unsigned nr_segs,
			unsigned fast_segs, iovec **iov, iov_iter *i);
// The vector import itself (fs/read_write.cpp): the total length or a
// negative error; *ret_pointer is the array used, which may be a new one
// even on error.
ssize_t rw_copy_check_uvector(int type, user_ptr<const iovec> uvector, unsigned long nr_segs,
			      unsigned long fast_segs, iovec *fast_pointer, iovec **ret_pointer);
ssize_t compat_rw_copy_check_uvector(int type, user_ptr<const compat_iovec> uvector,
				     unsigned long nr_segs, unsigned long fast_segs,
				     iovec *fast_pointer, iovec **ret_pointer);
const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t gfp);

size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i);
bool _copy_from_iter_full(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i);
bool _copy_from_iter_full_nocache(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, iov_iter *i);
size_t _copy_to_iter_mcsafe(const void *addr, size_t bytes, iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, iov_iter *i);
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum, iov_iter *i);
size_t copy_page_to_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
size_t iov_iter_copy_from_user_atomic(page *page, iov_iter *i, unsigned long offset,
				      size_t bytes);
size_t iov_iter_zero(size_t bytes, iov_iter *i);

inline size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
	return _copy_to_iter(addr, bytes, i);
}
inline size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i)
{
	return _copy_from_iter(addr, bytes, i);
}
inline bool copy_from_iter_full(void *addr, size_t bytes, iov_iter *i)
{
	return _copy_from_iter_full(addr, bytes, i);
}

void iov_iter_advance(iov_iter *i, size_t size);
void iov_iter_revert(iov_iter *i, size_t unroll);
size_t iov_iter_single_seg_count(const iov_iter *i);

unsigned long iov_iter_alignment(const iov_iter *i);
unsigned long iov_iter_gap_alignment(const iov_iter *i);
int iov_iter_npages(const iov_iter *i, int maxpages);
int iov_iter_fault_in_readable(iov_iter *i, size_t bytes);
int iov_iter_for_each_range(iov_iter *i, size_t bytes, int (*f)(kvec *range, void *context),
			    void *context);

ssize_t iov_iter_get_pages(iov_iter *i, page **pages, size_t maxsize, unsigned maxpages,
			   size_t *start);
ssize_t iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, size_t *start);
