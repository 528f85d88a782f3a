#pragma once
// Circular FIFOs of fixed-size elements with a power-of-two capacity. One
// producer (changing only in) and one consumer (changing only out) may run
// at once without a lock. Record mode prefixes each record with a one- or
// two-byte little-endian length.
#include <korva/gfp.h>
#include <korva/types.h>
#include <korva/user_ptr.h>

struct scatterlist;

struct __kfifo {
	unsigned int in;
	unsigned int out;
	unsigned int mask;
	unsigned int esize;
	void *data;
};

int __kfifo_alloc(__kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(__kfifo *fifo);
int __kfifo_init(__kfifo *fifo, void *buffer, unsigned int size, size_t esize);
unsigned int __kfifo_in(__kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(__kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(__kfifo *fifo, void *buf, unsigned int len);

// User copies: len is in bytes. On a fault only whole elements count: in
// (out) advances by them, *copied gets their bytes, and the result is
// -EFAULT; else 0.
int __kfifo_from_user(__kfifo *fifo, user_ptr<const void> from, unsigned long len,
		      unsigned int *copied);
int __kfifo_to_user(__kfifo *fifo, user_ptr<void> to, unsigned long len, unsigned int *copied);

// Scatter-gather entries for a device to fill free space at in (read used
// space at out) of up to len elements; the number of entries filled. After
// the transfer the caller advances in (out) by the count moved.
unsigned int __kfifo_dma_in_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(__kfifo *fifo, size_t recsize);
unsigned int __kfifo_in_r(__kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(__kfifo *fifo, size_t recsize);
// One record from (to) user memory. A record that does not fit, or an empty
// FIFO, gives 0 with *copied 0; a fault gives -EFAULT with *copied 0 and
// the FIFO unchanged.
int __kfifo_from_user_r(__kfifo *fifo, user_ptr<const void> from, unsigned long len,
			unsigned int *copied, size_t recsize);
int __kfifo_to_user_r(__kfifo *fifo, user_ptr<void> to, unsigned long len, unsigned int *copied,
		      size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents,
				       unsigned int len, size_t recsize);
void __kfifo_dma_in_finish_r(__kfifo *fifo, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(__kfifo *fifo, size_t recsize);

inline unsigned int kfifo_size(const __kfifo *fifo) { return fifo->mask + 1; }
inline unsigned int kfifo_len(const __kfifo *fifo) { return fifo->in - fifo->out; }
inline unsigned int kfifo_avail(const __kfifo *fifo) { return kfifo_size(fifo) - kfifo_len(fifo); }
inline bool kfifo_is_empty(const __kfifo *fifo) { return fifo->in == fifo->out; }
inline bool kfifo_is_full(const __kfifo *fifo) { return kfifo_len(fifo) > fifo->mask; }
