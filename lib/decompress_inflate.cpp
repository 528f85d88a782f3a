// gzip member decoder over zlib's raw inflate.
//
// The header is parsed here (RFC 1952: optional extra field, name, comment
// and header CRC); the deflate data goes to the library; the trailer's CRC-32
// and length are checked, so that a damaged image is refused rather than
// unpacked wrong.
#include "decompress_libs.h"
#include <korva/decompress/inflate.h>
#include <korva/kernel.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {
constexpr long GZIP_IOBUF_SIZE = 16 * 1024;
constexpr unsigned int GZIP_OUTBUF_SIZE = 32 * 1024;
// Most bytes handed to one library call: each call runs with interrupts off.
constexpr unsigned int LIB_SLICE = 64 * 1024;

constexpr u8 GZ_FHCRC = 0x02, GZ_FEXTRA = 0x04, GZ_FNAME = 0x08, GZ_FCOMMENT = 0x10;
constexpr u8 GZ_FRESERVED = 0xe0;
constexpr size_t GZ_HEADER_MIN = 10, GZ_TRAILER = 8;

long nofill(void *, unsigned long) { return -1; }

void report(decompress_error_fn error, const char *text)
{
	if (error)
		error(text);
}

u32 get_le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// Length of the header at buf, or 0 when it is malformed or runs past the
// len bytes at hand. The fixed part has been checked by the caller.
size_t gzip_header_len(const u8 *buf, size_t len)
{
	u8 flags = buf[3];
	size_t pos = GZ_HEADER_MIN;
	if (flags & GZ_FRESERVED)
		return 0;
	if (flags & GZ_FEXTRA) {
		if (len - pos < 2)
			return 0;
		size_t xlen = buf[pos] | buf[pos + 1] << 8;
		pos += 2;
		if (len - pos < xlen)
			return 0;
		pos += xlen;
	}
	constexpr u8 strings[] = {GZ_FNAME, GZ_FCOMMENT};
	for (u8 field : strings) {
		if (!(flags & field))
			continue;
		const void *nul = memchr(buf + pos, 0, len - pos);
		if (!nul)
			return 0;
		pos = static_cast<const u8 *>(nul) - buf + 1;
	}
	if (flags & GZ_FHCRC) {
		if (len - pos < 2)
			return 0;
		u32 crc = decompress_lib_call(crc32, 0ul, buf, static_cast<unsigned int>(pos));
		if ((crc & 0xffff) != (buf[pos] | static_cast<u32>(buf[pos + 1]) << 8))
			return 0;
		pos += 2;
	}
	return pos;
}
} // namespace

int __gunzip(unsigned char *inbuf, s64 len, decompress_fill_fn fill, decompress_flush_fn flush,
	     unsigned char *out_buf, s64 out_len, s64 *posp, decompress_error_fn error)
{
	int rc = -1;
	u8 *out = out_buf;
	u8 *zbuf = inbuf;
	z_stream *strm = nullptr;
	bool inflating = false;
	u8 *cursor; // input not yet handed to the library: [cursor, cursor + in_left)
	size_t in_left;
	u64 produced = 0;
	unsigned long crc = 0;
	bool reported = false;

	if (flush) {
		out = static_cast<u8 *>(kmalloc(GZIP_OUTBUF_SIZE, GFP_KERNEL));
		out_len = GZIP_OUTBUF_SIZE;
	}
	if (!out) {
		report(error, "Out of memory while allocating output buffer");
		goto free_out;
	}
	if (!zbuf) {
		zbuf = static_cast<u8 *>(kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL));
		len = 0;
	}
	if (!zbuf) {
		report(error, "Out of memory while allocating input buffer");
		goto free_out;
	}
	strm = static_cast<z_stream *>(kzalloc(sizeof(*strm), GFP_KERNEL));
	if (!strm) {
		report(error, "Out of memory while allocating z_stream");
		goto free_in;
	}
	if (!fill)
		fill = nofill;
	if (len == 0)
		len = fill(zbuf, GZIP_IOBUF_SIZE);

	if (len < static_cast<s64>(GZ_HEADER_MIN) || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 8) {
		if (posp)
			*posp = 0;
		report(error, "Not a gzip file");
		goto free_strm;
	}
	{
		size_t hdr = gzip_header_len(zbuf, len);
		if (!hdr) {
			report(error, "header error");
			goto free_strm;
		}
		cursor = zbuf + hdr;
		in_left = len - hdr;
	}

	strm->zalloc = decompress_zalloc;
	strm->zfree = decompress_zfree;
	rc = decompress_lib_call(inflateInit2_, strm, -15, ZLIB_VERSION, static_cast<int>(sizeof(*strm)));
	if (rc != Z_OK) {
		report(error, rc == Z_MEM_ERROR ? "Out of memory while allocating workspace"
						: "uncompression error");
		rc = -1;
		goto free_strm;
	}
	inflating = true;
	strm->next_out = out;
	strm->avail_out = static_cast<unsigned int>(kstd::min<u64>(LIB_SLICE, out_len));

	while (rc == Z_OK) {
		if (strm->avail_in == 0) {
			if (in_left == 0) {
				long n = fill(zbuf, GZIP_IOBUF_SIZE);
				if (n < 0) {
					rc = -1;
					reported = true;
					report(error, "read error");
					break;
				}
				cursor = zbuf;
				in_left = n;
			}
			strm->next_in = cursor;
			strm->avail_in = static_cast<unsigned int>(kstd::min<size_t>(in_left, LIB_SLICE));
			cursor += strm->avail_in;
			in_left -= strm->avail_in;
		}
		u8 *from = strm->next_out;
		rc = decompress_lib_call(inflate, strm, Z_NO_FLUSH);
		size_t got = strm->next_out - from;
		crc = decompress_lib_call(crc32, crc, from, static_cast<unsigned int>(got));
		produced += got;
		if (flush) {
			long l = strm->next_out - out;
			if (l && flush(out, l) != l) {
				rc = -1;
				reported = true;
				report(error, "write error");
				break;
			}
			strm->next_out = out;
			strm->avail_out = GZIP_OUTBUF_SIZE;
		} else if (strm->avail_out == 0) {
			strm->avail_out = static_cast<unsigned int>(
				kstd::min<u64>(LIB_SLICE, static_cast<u64>(out_len) - produced));
		}
	}

	if (rc == Z_STREAM_END) {
		// The trailer may continue in the next piece of input.
		u8 trailer[GZ_TRAILER];
		size_t have = kstd::min<size_t>(GZ_TRAILER, strm->avail_in + in_left);
		memcpy(trailer, strm->next_in, have);
		const u8 *end = strm->next_in + have;
		while (have < GZ_TRAILER) {
			long n = fill(zbuf, GZIP_IOBUF_SIZE);
			if (n <= 0)
				break;
			size_t take = kstd::min<size_t>(GZ_TRAILER - have, n);
			memcpy(trailer + have, zbuf, take);
			have += take;
			end = zbuf + take;
		}
		rc = -1;
		if (have < GZ_TRAILER)
			report(error, "truncated gzip trailer");
		else if (get_le32(trailer) != static_cast<u32>(crc))
			report(error, "crc error");
		else if (get_le32(trailer + 4) != static_cast<u32>(produced))
			report(error, "length error");
		else
			rc = 0;
		if (posp)
			*posp = end - zbuf;
	} else {
		if (!reported)
			report(error, "uncompression error");
		rc = -1;
		if (posp)
			*posp = strm->next_in ? strm->next_in - zbuf : 0;
	}

	if (inflating)
		decompress_lib_call(inflateEnd, strm);
free_strm:
	kfree(strm);
free_in:
	if (!inbuf)
		kfree(zbuf);
free_out:
	if (flush)
		kfree(out);
	return rc;
}

int gunzip(unsigned char *inbuf, s64 len, decompress_fill_fn fill, decompress_flush_fn flush,
	   unsigned char *outbuf, s64 *posp, decompress_error_fn error)
{
	return __gunzip(inbuf, len, fill, flush, outbuf, S64_MAX, posp, error);
}
