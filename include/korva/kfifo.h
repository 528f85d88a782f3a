#pragma once
// Circular FIFOs of fixed-size elements with a power-of-two capacity. One
// producer (changing only in) and one consumer (changing only out) may run
// at once without a lock. Record mode prefixes each record with a one- or
// two-byte little-endian length.
#include <korva/gfp.h>
#include <korva/types.h>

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

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(__kfifo *fifo, size_t recsize);
unsigned int __kfifo_in_r(__kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(__kfifo *fifo, size_t recsize);
void __kfifo_dma_in_finish_r(__kfifo *fifo, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(__kfifo *fifo, size_t recsize);

inline unsigned int kfifo_size(const __kfifo *fifo) { return fifo->mask + 1; }
inline unsigned int kfifo_len(const __kfifo *fifo) { return fifo->in - fifo->out; }
inline unsigned int kfifo_avail(const __kfifo *fifo) { return kfifo_size(fifo) - kfifo_len(fifo); }
inline bool kfifo_is_empty(const __kfifo *fifo) { return fifo->in == fifo->out; }
inline bool kfifo_is_full(const __kfifo *fifo) { return kfifo_len(fifo) > fifo->mask; }
