#pragma once
// Test inputs made at build time by tools/make-decompress-fixtures with the
// real compression tools, and helpers to run a decoder over them.
#include <korva/decompress/generic.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/types.h>

#define FIXTURE_LIST(X)                                                                          \
	X(payload_bin)                                                                           \
	X(plain_gz)                                                                              \
	X(name_gz)                                                                               \
	X(fields_gz)                                                                             \
	X(level1_bz2)                                                                            \
	X(level2_bz2)                                                                            \
	X(level3_bz2)                                                                            \
	X(level4_bz2)                                                                            \
	X(level5_bz2)                                                                            \
	X(level6_bz2)                                                                            \
	X(level7_bz2)                                                                            \
	X(level8_bz2)                                                                            \
	X(level9_bz2)                                                                            \
	X(empty_bz2)                                                                             \
	X(none_xz)                                                                               \
	X(crc32_xz)                                                                              \
	X(crc64_xz)                                                                              \
	X(sha256_xz)                                                                             \
	X(plain_lzma)                                                                            \
	X(sized_lzma)                                                                            \
	X(wide_lzma)                                                                             \
	X(lp4_lzma)                                                                              \
	X(plain_lzo)                                                                             \
	X(old_lzo)                                                                               \
	X(legacy_lz4)                                                                            \
	X(small_bin)                                                                             \
	X(small_gz)                                                                              \
	X(small_bz2)                                                                             \
	X(small_xz)                                                                              \
	X(small_lzma)                                                                            \
	X(small_lzo)                                                                             \
	X(small_lz4)                                                                             \
	X(noise_bin)                                                                             \
	X(noise_xz)                                                                              \
	X(newc_cpio)                                                                             \
	X(odc_cpio)

#define FIXTURE_DECLARE(name) extern "C" const u8 fx_##name[], fx_##name##_end[];
FIXTURE_LIST(FIXTURE_DECLARE)
#undef FIXTURE_DECLARE

struct fixture {
	const u8 *data;
	size_t size;
};
#define FX(name) (fixture{fx_##name, static_cast<size_t>(fx_##name##_end - fx_##name)})

namespace fx {
// An exact-size heap copy, so that a read past the input is caught.
inline u8 *copy(fixture f, size_t n = ~0ul)
{
	if (n > f.size)
		n = f.size;
	u8 *p = static_cast<u8 *>(kmalloc(n ? n : 1, GFP_KERNEL));
	if (p)
		memcpy(p, f.data, n);
	return p;
}

// Output collected through flush, up to a cap; beyond it flush refuses.
struct sink {
	u8 *buf;
	size_t cap, len;
	int calls;
};
inline sink out;
// Input delivered through fill in pieces of at most chunk bytes.
struct source {
	const u8 *p;
	size_t n, pos, chunk;
};
inline source in;
inline char first_error[128];
inline int errors;
// flush takes at most this many bytes of each piece (testing refusals).
inline long flush_limit = -1;

inline long flush_to_sink(void *buf, unsigned long n)
{
	out.calls++;
	unsigned long take = n;
	if (flush_limit >= 0 && take > static_cast<unsigned long>(flush_limit))
		take = flush_limit;
	if (out.len + take > out.cap)
		return 0;
	memcpy(out.buf + out.len, buf, take);
	out.len += take;
	return take;
}

inline long fill_from_source(void *buf, unsigned long size)
{
	size_t n = in.n - in.pos;
	if (n > size)
		n = size;
	if (n > in.chunk)
		n = in.chunk;
	memcpy(buf, in.p + in.pos, n);
	in.pos += n;
	return n;
}

inline void record_error(const char *text)
{
	if (errors++)
		return;
	size_t n = strnlen(text, sizeof(first_error) - 1);
	memcpy(first_error, text, n);
	first_error[n] = '\0';
}

inline void reset(size_t cap)
{
	kfree(out.buf);
	out = {static_cast<u8 *>(kmalloc(cap, GFP_KERNEL)), cap, 0, 0};
	first_error[0] = '\0';
	errors = 0;
	flush_limit = -1;
}

inline void release()
{
	kfree(out.buf);
	out = {};
}

// Decodes f (its first n bytes) from memory through flush.
inline int run_flush(decompress_fn fn, fixture f, size_t n = ~0ul, size_t cap = 1 << 20, s64 *posp = nullptr)
{
	reset(cap);
	u8 *copy_in = copy(f, n);
	if (n > f.size)
		n = f.size;
	int rc = fn(copy_in, n, nullptr, flush_to_sink, nullptr, posp, record_error);
	kfree(copy_in);
	return rc;
}

// Decodes f through fill (pieces of chunk bytes) and flush.
inline int run_stream(decompress_fn fn, fixture f, size_t chunk, size_t cap = 1 << 20, s64 *posp = nullptr)
{
	reset(cap);
	in = {f.data, f.size, 0, chunk};
	return fn(nullptr, 0, fill_from_source, flush_to_sink, nullptr, posp, record_error);
}

inline bool output_is(fixture expect) { return out.len == expect.size && !memcmp(out.buf, expect.data, out.len); }
} // namespace fx
