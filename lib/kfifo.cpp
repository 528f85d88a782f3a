// Byte and record FIFOs.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/kfifo.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {

inline unsigned int kfifo_unused(const __kfifo *fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

inline unsigned int roundup_pow_of_two(unsigned int n)
{
	return n <= 1 ? 1 : 1u << (32 - __builtin_clz(n - 1));
}
inline unsigned int rounddown_pow_of_two(unsigned int n) { return n ? 1u << (31 - __builtin_clz(n)) : 0; }

// The write barrier orders the data before the index update that publishes it.
inline void smp_wmb() { __atomic_thread_fence(__ATOMIC_RELEASE); }

void kfifo_copy_in(__kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1, esize = fifo->esize;
	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = kstd::min(len, size - off);
	memcpy(static_cast<char *>(fifo->data) + off, src, l);
	memcpy(fifo->data, static_cast<const char *>(src) + l, len - l);
	smp_wmb();
}

void kfifo_copy_out(__kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1, esize = fifo->esize;
	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = kstd::min(len, size - off);
	memcpy(dst, static_cast<char *>(fifo->data) + off, l);
	memcpy(static_cast<char *>(dst) + l, fifo->data, len - l);
	smp_wmb();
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
