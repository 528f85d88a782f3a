// Import of the segment vectors that vectored reads and writes pass in.
#include <korva/errno.h>
#include <korva/slab.h>
#include <korva/uaccess.h>
#include <korva/uio.h>

namespace {
// Checks one segment and returns its length cut so that the running total
// stays within MAX_RW_COUNT, or a negative error.
ssize_t check_segment(int type, user_ptr<void> base, ssize_t len, ssize_t total)
{
	if (len < 0)
		return -EINVAL;
	// A check-only import (negative type) skips the address limit.
	if (type >= 0 && unlikely(!access_ok(base, static_cast<unsigned long>(len))))
		return -EFAULT;
	ssize_t room = static_cast<ssize_t>(MAX_RW_COUNT) - total;
	return len > room ? room : len;
}

// The array for nr_segs segments: the caller's when it is large enough.
// More segments than an import allows give -EINVAL.
ssize_t segment_array(unsigned long nr_segs, unsigned long fast_segs, iovec *fast_pointer,
		      iovec **iov)
{
	*iov = fast_pointer;
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	if (nr_segs > fast_segs) {
		*iov = static_cast<iovec *>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
		if (!*iov)
			return -ENOMEM;
	}
	return 0;
}
} // namespace

ssize_t rw_copy_check_uvector(int type, user_ptr<const iovec> uvector, unsigned long nr_segs,
			      unsigned long fast_segs, iovec *fast_pointer, iovec **ret_pointer)
{
	// No segments is no data, not an error.
	if (!nr_segs) {
		*ret_pointer = fast_pointer;
		return 0;
	}
	iovec *iov;
	ssize_t ret = segment_array(nr_segs, fast_segs, fast_pointer, &iov);
	*ret_pointer = iov;
	if (ret)
		return ret;
	if (copy_from_user(iov, uvector, nr_segs * sizeof(iovec)))
		return -EFAULT;

	ssize_t total = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		ssize_t len = check_segment(type, iov[seg].iov_base,
					    static_cast<ssize_t>(iov[seg].iov_len), total);
		if (len < 0)
			return len;
		iov[seg].iov_len = static_cast<size_t>(len);
		total += len;
	}
	return total;
}

ssize_t compat_rw_copy_check_uvector(int type, user_ptr<const compat_iovec> uvector,
				     unsigned long nr_segs, unsigned long fast_segs,
				     iovec *fast_pointer, iovec **ret_pointer)
{
	if (!nr_segs) {
		*ret_pointer = fast_pointer;
		return 0;
	}
	iovec *iov;
	ssize_t ret = segment_array(nr_segs, fast_segs, fast_pointer, &iov);
	*ret_pointer = iov;
	if (ret)
		return ret;
	// One check for the whole array; the records are then read one by one.
	if (!access_ok(uvector, nr_segs * sizeof(compat_iovec)))
		return -EFAULT;

	ssize_t total = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		compat_iovec rec;
		if (__get_user_raw<u32>(rec.iov_base, (uvector + seg).addr()))
			return -EFAULT;
		u32 raw_len;
		if (__get_user_raw<u32>(raw_len, (uvector + seg).addr() + sizeof(compat_uptr_t)))
			return -EFAULT;
		rec.iov_len = static_cast<compat_ssize_t>(raw_len);
		auto base = user_ptr<void>::from_addr(rec.iov_base);
		ssize_t len = check_segment(type, base, rec.iov_len, total);
		if (len < 0)
			return len;
		iov[seg] = {base, static_cast<size_t>(len)};
		total += len;
	}
	return total;
}
