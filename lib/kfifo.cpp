// Byte and record FIFOs.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/kfifo.h>
#include <korva/scatterlist.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/uaccess.h>

namespace {

inline unsigned int kfifo_unused(const __kfifo *fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

// Sizes above 2^31 have no power of two in range: they round to 0, which
// the callers reject as too small.
inline unsigned int roundup_pow_of_two(unsigned int n)
{
	if (n <= 1)
		return 1;
	if (n > 0x80000000u)
		return 0;
	return 1u << (32 - __builtin_clz(n - 1));
}
inline unsigned int rounddown_pow_of_two(unsigned int n) { return n ? 1u << (31 - __builtin_clz(n)) : 0; }

// The write barrier orders the data before the index update that publishes it.
inline void kfifo_wmb() { __atomic_thread_fence(__ATOMIC_RELEASE); }

// len elements at element position off, in bytes: where the first piece
// starts, how long it is (up to the buffer's end) and the whole length; the
// rest wraps to the buffer's start.
struct byte_pieces {
	unsigned int off, first, len;
};

byte_pieces to_bytes(const __kfifo *fifo, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1, esize = fifo->esize;
	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	return {off, kstd::min(len, size - off), len};
}

void kfifo_copy_in(__kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	byte_pieces b = to_bytes(fifo, len, off);
	memcpy(static_cast<char *>(fifo->data) + b.off, src, b.first);
	memcpy(fifo->data, static_cast<const char *>(src) + b.first, b.len - b.first);
	kfifo_wmb();
}

void kfifo_copy_out(__kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	byte_pieces b = to_bytes(fifo, len, off);
	memcpy(dst, static_cast<char *>(fifo->data) + b.off, b.first);
	memcpy(static_cast<char *>(dst) + b.first, fifo->data, b.len - b.first);
	kfifo_wmb();
}

unsigned int kfifo_out_copy_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize, unsigned int *n);

inline unsigned int kfifo_peek_n(__kfifo *fifo, size_t recsize)
{
	const unsigned char *data = static_cast<unsigned char *>(fifo->data);
	unsigned int l = data[fifo->out & fifo->mask];
	if (--recsize)
		l |= data[(fifo->out + 1) & fifo->mask] << 8;
	return l;
}

inline void kfifo_poke_n(__kfifo *fifo, unsigned int n, size_t recsize)
{
	unsigned char *data = static_cast<unsigned char *>(fifo->data);
	data[fifo->in & fifo->mask] = static_cast<unsigned char>(n);
	if (recsize > 1)
		data[(fifo->in + 1) & fifo->mask] = static_cast<unsigned char>(n >> 8);
}

unsigned int kfifo_out_copy_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize, unsigned int *n)
{
	*n = kfifo_peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out(fifo, buf, len, fifo->out + recsize);
	return len;
}

// The user copies split like kfifo_copy_in/out. Returns the elements not
// copied: a fault in the first piece loses every element from its start, one
// in the second the elements its uncopied bytes touch. *copied gets the
// bytes of the elements that were copied whole. copy(offset in the buffer,
// offset in the user range, bytes) returns the bytes it could not copy.
template <typename Copy>
unsigned long kfifo_copy_user(__kfifo *fifo, unsigned int len, unsigned int off,
			      unsigned int *copied, Copy copy)
{
	byte_pieces b = to_bytes(fifo, len, off);
	unsigned long esize = fifo->esize;
	unsigned long ret = copy(b.off, 0, b.first);
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + b.len - b.first, esize);
	else {
		ret = copy(0, b.first, b.len - b.first);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	kfifo_wmb();
	*copied = static_cast<unsigned int>(b.len - ret * esize);
	return ret;
}

unsigned long kfifo_copy_from_user(__kfifo *fifo, user_ptr<const void> from, unsigned int len,
				   unsigned int off, unsigned int *copied)
{
	char *data = static_cast<char *>(fifo->data);
	return kfifo_copy_user(fifo, len, off, copied,
			       [&](unsigned int at, unsigned int user_off, unsigned int n) {
				       return copy_from_user(data + at, from + user_off, n);
			       });
}

unsigned long kfifo_copy_to_user(__kfifo *fifo, user_ptr<void> to, unsigned int len,
				 unsigned int off, unsigned int *copied)
{
	const char *data = static_cast<const char *>(fifo->data);
	return kfifo_copy_user(fifo, len, off, copied,
			       [&](unsigned int at, unsigned int user_off, unsigned int n) {
				       return copy_to_user(to + user_off, data + at, n);
			       });
}

// The entries still free in the caller's list.
struct sg_cursor {
	scatterlist *sg;
	unsigned int left;

	bool advance()
	{
		sg = --left ? sg_next(sg) : nullptr;
		return sg;
	}
};

// Describes len bytes at buf, one entry per physically contiguous run of
// pages; stops early when the list runs out. Returns the entries filled.
unsigned int setup_sgl_buf(sg_cursor &cur, char *buf, unsigned int len)
{
	if (!len || !cur.sg)
		return 0;
	unsigned int n = 0;
	page *first = virt_to_page(buf);
	unsigned int off = reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1);
	unsigned int run = 0; // bytes of the current entry
	unsigned long last_pfn = page_to_pfn(first);
	while (len) {
		unsigned int in_page = reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1);
		unsigned int step = kstd::min<unsigned int>(len, PAGE_SIZE - in_page);
		page *p = virt_to_page(buf);
		if (run && page_to_pfn(p) != last_pfn + 1) {
			sg_set_page(cur.sg, first, run, off);
			n++;
			if (!cur.advance())
				return n;
			first = p;
			off = 0;
			run = 0;
		}
		last_pfn = page_to_pfn(p);
		run += step;
		buf += step;
		len -= step;
	}
	sg_set_page(cur.sg, first, run, off);
	cur.advance();
	return n + 1;
}

// Entries for len elements at position off: the piece up to the buffer's
// end, then the piece from its start, in the entries that remain.
unsigned int setup_sgl(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len,
		       unsigned int off)
{
	if (nents <= 0)
		return 0;
	byte_pieces b = to_bytes(fifo, len, off);
	char *data = static_cast<char *>(fifo->data);
	sg_cursor cur = {sgl, static_cast<unsigned int>(nents)};
	unsigned int n = setup_sgl_buf(cur, data + b.off, b.first);
	return n + setup_sgl_buf(cur, data, b.len - b.first);
}

} // namespace

int __kfifo_alloc(__kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	size = roundup_pow_of_two(size);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = esize;
	if (size < 2) {
		fifo->data = nullptr;
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->data = kmalloc_array(esize, size, gfp_mask);
	if (!fifo->data) {
		fifo->mask = 0;
		return -ENOMEM;
	}
	fifo->mask = size - 1;
	return 0;
}

void __kfifo_free(__kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}

int __kfifo_init(__kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	size /= esize;
	size = rounddown_pow_of_two(size);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = esize;
	fifo->data = buffer;
	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = size - 1;
	return 0;
}

unsigned int __kfifo_in(__kfifo *fifo, const void *buf, unsigned int len)
{
	len = kstd::min(len, kfifo_unused(fifo));
	kfifo_copy_in(fifo, buf, len, fifo->in);
	fifo->in += len;
	return len;
}

unsigned int __kfifo_out_peek(__kfifo *fifo, void *buf, unsigned int len)
{
	len = kstd::min(len, fifo->in - fifo->out);
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}

unsigned int __kfifo_out(__kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out += len;
	return len;
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1u << (recsize << 3)) - 1;
	return len > max ? max : len;
}

unsigned int __kfifo_len_r(__kfifo *fifo, size_t recsize) { return kfifo_peek_n(fifo, recsize); }

unsigned int __kfifo_in_r(__kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + recsize);
	fifo->in += len + recsize;
	return len;
}

unsigned int __kfifo_out_peek_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;
	if (fifo->in == fifo->out)
		return 0;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;
	if (fifo->in == fifo->out)
		return 0;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	fifo->out += n + recsize;
	return len;
}

void __kfifo_skip_r(__kfifo *fifo, size_t recsize)
{
	unsigned int n = kfifo_peek_n(fifo, recsize);
	fifo->out += n + recsize;
}

void __kfifo_dma_in_finish_r(__kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	kfifo_poke_n(fifo, len, recsize);
	fifo->in += len + recsize;
}

void __kfifo_dma_out_finish_r(__kfifo *fifo, size_t recsize)
{
	unsigned int len = kfifo_peek_n(fifo, recsize);
	fifo->out += len + recsize;
}

int __kfifo_from_user(__kfifo *fifo, user_ptr<const void> from, unsigned long len,
		      unsigned int *copied)
{
	unsigned int n = static_cast<unsigned int>(
		kstd::min<unsigned long>(len / fifo->esize, kfifo_unused(fifo)));
	int err = 0;
	unsigned long lost = kfifo_copy_from_user(fifo, from, n, fifo->in, copied);
	if (unlikely(lost)) {
		n -= lost;
		err = -EFAULT;
	}
	fifo->in += n;
	return err;
}

int __kfifo_to_user(__kfifo *fifo, user_ptr<void> to, unsigned long len, unsigned int *copied)
{
	unsigned int n = static_cast<unsigned int>(
		kstd::min<unsigned long>(len / fifo->esize, fifo->in - fifo->out));
	int err = 0;
	unsigned long lost = kfifo_copy_to_user(fifo, to, n, fifo->out, copied);
	if (unlikely(lost)) {
		n -= lost;
		err = -EFAULT;
	}
	fifo->out += n;
	return err;
}

unsigned int __kfifo_dma_in_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len)
{
	len = kstd::min(len, kfifo_unused(fifo));
	return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len)
{
	len = kstd::min(len, fifo->in - fifo->out);
	return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

int __kfifo_from_user_r(__kfifo *fifo, user_ptr<const void> from, unsigned long len,
			unsigned int *copied, size_t recsize)
{
	unsigned int n = __kfifo_max_r(static_cast<unsigned int>(kstd::min<unsigned long>(len, UINT_MAX)),
				       recsize);
	if (n + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	kfifo_poke_n(fifo, n, recsize);
	if (unlikely(kfifo_copy_from_user(fifo, from, n, fifo->in + recsize, copied))) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->in += n + recsize;
	return 0;
}

int __kfifo_to_user_r(__kfifo *fifo, user_ptr<void> to, unsigned long len, unsigned int *copied,
		      size_t recsize)
{
	if (fifo->in == fifo->out) {
		*copied = 0;
		return 0;
	}
	unsigned int n = kfifo_peek_n(fifo, recsize);
	unsigned int l = static_cast<unsigned int>(kstd::min<unsigned long>(len, n));
	if (unlikely(kfifo_copy_to_user(fifo, to, l, fifo->out + recsize, copied))) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->out += n + recsize;
	return 0;
}

unsigned int __kfifo_dma_in_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->in + recsize);
}

unsigned int __kfifo_dma_out_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents,
				       unsigned int len, size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > fifo->in - fifo->out)
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->out + recsize);
}
