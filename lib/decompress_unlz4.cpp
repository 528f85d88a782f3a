// LZ4 "legacy" frame decoder: a magic word, then chunks of at most 8 MiB of
// output, each a 32-bit little-endian compressed size and an LZ4 block.
#include "decompress_libs.h"
#include <korva/decompress/unlz4.h>
#include <korva/kernel.h>
#include <korva/slab.h>

namespace {
constexpr u32 ARCHIVE_MAGICNUMBER = 0x184C2102;
constexpr long LZ4_UNCOMP_CHUNK = 8 << 20;
// LZ4's worst-case compressed size of a full chunk.
constexpr long LZ4_CHUNK_BOUND = LZ4_UNCOMP_CHUNK + LZ4_UNCOMP_CHUNK / 255 + 16;
static_assert(LZ4_CHUNK_BOUND == 8421520);

void report(decompress_error_fn error, const char *text)
{
	if (error)
		error(text);
}

u32 get_le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
} // namespace

int unlz4(unsigned char *input, s64 in_len, decompress_fill_fn fill, decompress_flush_fn flush,
	  unsigned char *output, s64 *posp, decompress_error_fn error)
{
	int ret = -1;
	long size = in_len;
	u8 *inp = input;
	u8 *outp = output;
	u32 chunksize;

	if (!outp) {
		if (!flush) {
			report(error, "NULL output pointer and no flush function provided");
			return -1;
		}
		outp = static_cast<u8 *>(vmalloc(LZ4_UNCOMP_CHUNK));
		if (!outp) {
			report(error, "Could not allocate output buffer");
			return -1;
		}
	}
	if (input && fill) {
		report(error, "Both input pointer and fill function provided,");
		goto free_out;
	} else if (!input && !fill) {
		report(error, "NULL input pointer and missing fill function");
		goto free_out;
	} else if (!input) {
		inp = static_cast<u8 *>(vmalloc(LZ4_CHUNK_BOUND));
		if (!inp) {
			report(error, "Could not allocate input buffer");
			goto free_out;
		}
	}

	if (posp)
		*posp = 0;
	if (fill) {
		size = fill(inp, 4);
		if (size < 4) {
			report(error, "data corrupted");
			goto free_in;
		}
	}
	if (size < 4 || get_le32(inp) != ARCHIVE_MAGICNUMBER) {
		report(error, "invalid header");
		goto free_in;
	}
	if (!fill) {
		inp += 4;
		size -= 4;
	}
	if (posp)
		*posp += 4;

	for (;;) {
		if (fill) {
			size = fill(inp, 4);
			if (size == 0)
				break;
			if (size < 4) {
				report(error, "data corrupted");
				goto free_in;
			}
		} else if (size < 4) {
			break;
		}
		chunksize = get_le32(inp);
		if (chunksize == ARCHIVE_MAGICNUMBER) {
			if (!fill) {
				inp += 4;
				size -= 4;
			}
			if (posp)
				*posp += 4;
			continue;
		}
		if (!fill && chunksize == 0)
			break;
		if (posp)
			*posp += 4;
		if (!fill) {
			inp += 4;
			size -= 4;
			// Checked before decoding, so that a damaged size never
			// makes the library read past the input.
			if (chunksize > static_cast<u64>(size) || chunksize > static_cast<u32>(INT_MAX)) {
				report(error, "data corrupted");
				goto free_in;
			}
		} else {
			if (chunksize > LZ4_CHUNK_BOUND) {
				report(error, "chunk length is longer than allocated");
				goto free_in;
			}
			size = fill(inp, chunksize);
			if (size < static_cast<long>(chunksize)) {
				report(error, "data corrupted");
				goto free_in;
			}
		}
		int dest_len = decompress_lib_call(LZ4_decompress_safe, reinterpret_cast<const char *>(inp),
						   reinterpret_cast<char *>(outp), static_cast<int>(chunksize),
						   static_cast<int>(LZ4_UNCOMP_CHUNK));
		if (dest_len < 0) {
			report(error, "Decoding failed");
			ret = dest_len;
			goto free_in;
		}
		if (flush && flush(outp, dest_len) != dest_len)
			goto free_in;
		if (output)
			outp += dest_len;
		if (posp)
			*posp += chunksize;
		if (!fill) {
			size -= chunksize;
			if (size == 0)
				break;
			inp += chunksize;
		}
	}
	ret = 0;

free_in:
	if (!input)
		vfree(inp);
free_out:
	if (!output)
		vfree(outp);
	return ret;
}
