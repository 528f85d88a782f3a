#pragma once
// A single-stream XZ decoder with a caller-managed buffer pair, over
// liblzma's stream decoder. Single-call mode decodes the whole input into
// an output of unlimited size in one run; multi-call mode keeps its state
// between runs so that buffers can be refilled and drained in between.
#include <korva/types.h>

struct xz_buf {
	const u8 *in;
	size_t in_pos;
	size_t in_size;
	u8 *out;
	size_t out_pos;
	size_t out_size;
};

enum xz_mode { XZ_SINGLE = 0, XZ_PREALLOC = 1, XZ_DYNALLOC = 2 };

enum xz_ret {
	XZ_OK = 0,
	XZ_STREAM_END = 1,
	XZ_UNSUPPORTED_CHECK = 2,
	XZ_MEM_ERROR = 3,
	XZ_MEMLIMIT_ERROR = 4,
	XZ_FORMAT_ERROR = 5,
	XZ_OPTIONS_ERROR = 6,
	XZ_DATA_ERROR = 7,
	XZ_BUF_ERROR = 8,
	XZ_PROG_ERROR = 9, // not an outcome of valid use; reported as a decoder bug
};

struct xz_dec;

// dict_max is the largest dictionary accepted; (u32)-1 means no limit.
xz_dec *xz_dec_init(xz_mode mode, u32 dict_max);
xz_ret xz_dec_run(xz_dec *s, xz_buf *b);
void xz_dec_end(xz_dec *s);
