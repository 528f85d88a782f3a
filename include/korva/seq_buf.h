#pragma once
// An append-only text buffer over caller memory. Every append fits
// completely or marks the buffer overflowed (len = size + 1), and the mark
// stays, so a run of appends is checked once at the end.
#include <korva/compiler.h>
#include <korva/types.h>
#include <korva/uaccess.h>

struct seq_buf {
	char *buffer;
	size_t size;
	size_t len;
	loff_t readpos;
};

inline void seq_buf_clear(seq_buf *s)
{
	s->len = 0;
	s->readpos = 0;
}

inline void seq_buf_init(seq_buf *s, char *buf, unsigned int size)
{
	s->buffer = buf;
	s->size = size;
	seq_buf_clear(s);
}

inline bool seq_buf_has_overflowed(const seq_buf *s) { return s->len > s->size; }
inline void seq_buf_set_overflow(seq_buf *s) { s->len = s->size + 1; }
inline unsigned int seq_buf_used(const seq_buf *s) { return s->len < s->size ? s->len : s->size; }

int seq_buf_printf(seq_buf *s, const char *fmt, ...) __printf(2, 3);
int seq_buf_vprintf(seq_buf *s, const char *fmt, va_list args) __printf(2, 0);
int seq_buf_bprintf(seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_puts(seq_buf *s, const char *str);
int seq_buf_putc(seq_buf *s, unsigned char c);
int seq_buf_putmem(seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(seq_buf *s, const void *mem, unsigned int len);
int seq_buf_to_user(seq_buf *s, user_ptr<char> ubuf, int cnt);
