// lzop file decoder: a file header, then blocks of at most 256 KiB, each
// with its uncompressed and compressed lengths, a checksum we do not verify,
// and LZO1X data (or the bytes themselves when they would not compress).
#include "decompress_libs.h"
#include <korva/decompress/unlzo.h>
#include <korva/kernel.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {
constexpr u8 lzop_magic[] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
constexpr long LZO_BLOCK_SIZE = 256 * 1024;
// LZO1X's worst-case compressed size of a full block.
constexpr long LZO_IN_BUF_SIZE = LZO_BLOCK_SIZE + LZO_BLOCK_SIZE / 16 + 64 + 3;
static_assert(LZO_IN_BUF_SIZE == 278595);
constexpr u32 HEADER_HAS_FILTER = 0x00000800;
constexpr long HEADER_SIZE_MIN = 9 + 7 + 4 + 8 + 1 + 4;
constexpr long HEADER_SIZE_MAX = 9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4;
constexpr u16 LZOP_VERSION_LEVEL = 0x0940; // from here on: level byte and high mtime

void report(decompress_error_fn error, const char *text)
{
	if (error)
		error(text);
}

u16 get_be16(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }
u32 get_be32(const u8 *p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Header length through *skip; false when the header is not valid or does
// not fit in the in_len bytes.
bool parse_header(const u8 *input, long *skip, long in_len)
{
	const u8 *parse = input;
	const u8 *end = input + in_len;
	if (in_len < HEADER_SIZE_MIN)
		return false;
	if (memcmp(parse, lzop_magic, sizeof(lzop_magic)))
		return false;
	parse += sizeof(lzop_magic);
	u16 version = get_be16(parse);
	parse += 7; // version, library version, version needed, method
	if (version >= LZOP_VERSION_LEVEL)
		parse++;
	parse += (get_be32(parse) & HEADER_HAS_FILTER) ? 8 : 4;
	if (end - parse < 8 + 1 + 4)
		return false;
	parse += 8; // mode, low mtime
	if (version >= LZOP_VERSION_LEVEL)
		parse += 4;
	long name_len = *parse++;
	if (end - parse < name_len + 4)
		return false;
	parse += name_len + 4;
	*skip = parse - input;
	return true;
}
} // namespace

int unlzo(unsigned char *input, s64 in_len, decompress_fill_fn fill, decompress_flush_fn flush,
	  unsigned char *output, s64 *posp, decompress_error_fn error)
{
	int ret = -1;
	long skip = 0;
	u8 *in_buf = input, *in_buf_save = nullptr;
	u8 *out_buf = output;

	if (!out_buf) {
		if (!flush) {
			report(error, "NULL output pointer and no flush function provided");
			return -1;
		}
		out_buf = static_cast<u8 *>(kmalloc(LZO_BLOCK_SIZE, GFP_KERNEL));
		if (!out_buf) {
			report(error, "Could not allocate output buffer");
			return -1;
		}
	}
	if (input && fill) {
		report(error, "Both input pointer and fill function provided, don't know what to do");
		goto free_out;
	} else if (!input && !fill) {
		report(error, "NULL input pointer and missing fill function");
		goto free_out;
	} else if (!input) {
		in_buf = static_cast<u8 *>(kmalloc(LZO_IN_BUF_SIZE, GFP_KERNEL));
		if (!in_buf) {
			report(error, "Could not allocate input buffer");
			goto free_out;
		}
	}
	in_buf_save = in_buf;

	if (posp)
		*posp = 0;
	if (fill) {
		// Read behind the header's largest size, so that what follows
		// the header can move down to the start of the buffer.
		in_buf += HEADER_SIZE_MAX;
		in_len = fill(in_buf, HEADER_SIZE_MAX);
	}
	if (!parse_header(in_buf, &skip, in_len)) {
		report(error, "invalid header");
		goto free_in;
	}
	in_buf += skip;
	in_len -= skip;
	if (fill) {
		memmove(in_buf_save, in_buf, in_len);
		in_buf = in_buf_save;
	}
	if (posp)
		*posp = skip;

	for (;;) {
		if (fill && in_len < 4) {
			skip = fill(in_buf + in_len, 4 - in_len);
			if (skip > 0)
				in_len += skip;
		}
		if (in_len < 4) {
			report(error, "file corrupted");
			goto free_in;
		}
		u32 dst_len = get_be32(in_buf);
		in_buf += 4;
		in_len -= 4;
		if (dst_len == 0) {
			if (posp)
				*posp += 4;
			break;
		}
		if (dst_len > LZO_BLOCK_SIZE) {
			report(error, "dest len longer than block size");
			goto free_in;
		}

		// Compressed length, then a block checksum that is skipped.
		if (fill && in_len < 8) {
			skip = fill(in_buf + in_len, 8 - in_len);
			if (skip > 0)
				in_len += skip;
		}
		if (in_len < 8) {
			report(error, "file corrupted");
			goto free_in;
		}
		u32 src_len = get_be32(in_buf);
		in_buf += 8;
		in_len -= 8;
		if (src_len == 0 || src_len > dst_len) {
			report(error, "file corrupted");
			goto free_in;
		}
		if (fill && in_len < src_len) {
			skip = fill(in_buf + in_len, src_len - in_len);
			if (skip > 0)
				in_len += skip;
		}
		if (in_len < src_len) {
			report(error, "file corrupted");
			goto free_in;
		}

		if (dst_len == src_len) {
			memcpy(out_buf, in_buf, src_len);
		} else {
			unsigned long got = dst_len;
			int r = decompress_lib_call(lzo1x_decompress_safe, static_cast<const u8 *>(in_buf),
						    static_cast<unsigned long>(src_len), out_buf, &got,
						    static_cast<void *>(nullptr));
			if (r != LZO_E_OK || got != dst_len) {
				report(error, "Compressed data violation");
				goto free_in;
			}
		}
		if (flush && flush(out_buf, dst_len) != static_cast<long>(dst_len))
			goto free_in;
		if (output)
			out_buf += dst_len;
		if (posp)
			*posp += src_len + 12;
		in_buf += src_len;
		in_len -= src_len;
		if (fill) {
			if (in_len > 0)
				memmove(in_buf_save, in_buf, in_len);
			in_buf = in_buf_save;
		}
	}
	ret = 0;

free_in:
	if (!input)
		kfree(in_buf_save);
free_out:
	if (!output)
		kfree(out_buf);
	return ret;
}
