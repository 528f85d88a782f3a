// XZ decoding sessions over liblzma.
#include "decompress_xz_dec.h"
#include "decompress_libs.h"
#include <korva/kernel.h>
#include <korva/slab.h>

namespace {
// Most bytes handed to one library call: each call runs with interrupts off.
constexpr size_t LIB_SLICE = 64 * 1024;

xz_ret xz_result(lzma_ret r)
{
	switch (r) {
	case LZMA_OK:
		return XZ_OK;
	case LZMA_STREAM_END:
		return XZ_STREAM_END;
	case LZMA_UNSUPPORTED_CHECK:
		return XZ_UNSUPPORTED_CHECK;
	case LZMA_MEM_ERROR:
		return XZ_MEM_ERROR;
	case LZMA_MEMLIMIT_ERROR:
		return XZ_MEMLIMIT_ERROR;
	case LZMA_FORMAT_ERROR:
		return XZ_FORMAT_ERROR;
	case LZMA_OPTIONS_ERROR:
		return XZ_OPTIONS_ERROR;
	case LZMA_DATA_ERROR:
		return XZ_DATA_ERROR;
	case LZMA_BUF_ERROR:
		return XZ_BUF_ERROR;
	default:
		return XZ_PROG_ERROR;
	}
}
} // namespace

struct xz_dec {
	lzma_stream strm;
	xz_mode mode;
};

xz_dec *xz_dec_init(xz_mode mode, u32 dict_max)
{
	auto *s = static_cast<xz_dec *>(kzalloc(sizeof(xz_dec), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->mode = mode;
	s->strm.allocator = &decompress_lzma_allocator;
	// Single-call mode takes any dictionary: the output is the history.
	// Otherwise the dictionary is what dominates the memory use.
	u64 memlimit = U64_MAX;
	if (mode != XZ_SINGLE && dict_max != U32_MAX)
		memlimit = static_cast<u64>(dict_max) + (1u << 20);
	if (decompress_lib_call(lzma_stream_decoder, &s->strm, memlimit, 0u) != LZMA_OK) {
		kfree(s);
		return nullptr;
	}
	return s;
}

xz_ret xz_dec_run(xz_dec *s, xz_buf *b)
{
	lzma_action action = s->mode == XZ_SINGLE ? LZMA_FINISH : LZMA_RUN;
	lzma_ret r;
	for (;;) {
		// Only the output is cut into slices, which bounds the work of
		// one call: after LZMA_FINISH the library insists on seeing all
		// the remaining input every time.
		size_t in_n = b->in_size - b->in_pos;
		size_t out_n = kstd::min(LIB_SLICE, b->out_size - b->out_pos);
		s->strm.next_in = b->in + b->in_pos;
		s->strm.avail_in = in_n;
		s->strm.next_out = b->out + b->out_pos;
		s->strm.avail_out = out_n;
		r = decompress_lib_call(lzma_code, &s->strm, action);
		size_t used = in_n - s->strm.avail_in, made = out_n - s->strm.avail_out;
		b->in_pos += used;
		b->out_pos += made;
		if (r != LZMA_OK)
			break;
		// Multi-call: hand back as soon as a buffer needs the caller.
		// Single-call: run until the library gives its verdict, which
		// it does after two calls without progress at the latest.
		if (s->mode != XZ_SINGLE &&
		    (b->in_pos == b->in_size || b->out_pos == b->out_size || (!used && !made)))
			break;
	}
	return xz_result(r);
}

void xz_dec_end(xz_dec *s)
{
	if (!s)
		return;
	decompress_lib_call(lzma_end, &s->strm);
	kfree(s);
}
