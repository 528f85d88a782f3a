// XZ container decoder.
#include "decompress_xz_dec.h"
#include <korva/decompress/unxz.h>
#include <korva/kernel.h>
#include <korva/slab.h>

namespace {
constexpr size_t XZ_IOBUF_SIZE = 4096;

void report(decompress_error_fn error, const char *text)
{
	if (error)
		error(text);
}
} // namespace

int unxz(unsigned char *in, s64 in_size, decompress_fill_fn fill, decompress_flush_fn flush,
	 unsigned char *out, s64 *in_used, decompress_error_fn error)
{
	xz_buf b;
	xz_ret ret;
	bool must_free_in = false;

	if (in_used)
		*in_used = 0;
	xz_dec *s = (!fill && !flush) ? xz_dec_init(XZ_SINGLE, 0) : xz_dec_init(XZ_DYNALLOC, U32_MAX);
	if (!s)
		goto error_alloc_state;
	if (!flush) {
		b.out = out;
		b.out_size = SIZE_MAX_K;
	} else {
		b.out_size = XZ_IOBUF_SIZE;
		b.out = static_cast<u8 *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!b.out)
			goto error_alloc_out;
	}
	if (!in) {
		must_free_in = true;
		in = static_cast<u8 *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!in)
			goto error_alloc_in;
	}
	b.in = in;
	b.in_pos = 0;
	b.in_size = in_size > 0 ? in_size : 0;
	b.out_pos = 0;

	if (!fill && !flush) {
		ret = xz_dec_run(s, &b);
	} else {
		do {
			if (b.in_pos == b.in_size && fill) {
				if (in_used)
					*in_used += b.in_pos;
				b.in_pos = 0;
				long n = fill(in, XZ_IOBUF_SIZE);
				if (n < 0) {
					ret = XZ_BUF_ERROR;
					break;
				}
				b.in_size = n;
			}
			ret = xz_dec_run(s, &b);
			if (flush && (b.out_pos == b.out_size || (ret != XZ_OK && b.out_pos > 0))) {
				if (flush(b.out, b.out_pos) != static_cast<long>(b.out_pos))
					ret = XZ_BUF_ERROR;
				b.out_pos = 0;
			}
		} while (ret == XZ_OK);
		if (must_free_in)
			kfree(in);
		if (flush)
			kfree(b.out);
	}

	if (in_used)
		*in_used += b.in_pos;
	xz_dec_end(s);

	switch (ret) {
	case XZ_STREAM_END:
		return 0;
	case XZ_MEM_ERROR:
		report(error, "XZ decompressor ran out of memory");
		break;
	case XZ_FORMAT_ERROR:
		report(error, "Input is not in the XZ format (wrong magic bytes)");
		break;
	case XZ_OPTIONS_ERROR:
		report(error, "Input was encoded with settings that are not supported by this XZ decoder");
		break;
	case XZ_DATA_ERROR:
	case XZ_BUF_ERROR:
		report(error, "XZ-compressed data is corrupt");
		break;
	default:
		report(error, "Bug in the XZ decompressor");
		break;
	}
	return -1;

error_alloc_in:
	if (flush)
		kfree(b.out);
error_alloc_out:
	xz_dec_end(s);
error_alloc_state:
	report(error, "XZ decompressor ran out of memory");
	return -1;
}
