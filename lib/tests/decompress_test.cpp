// The image decoders against inputs made by the real tools: every format
// from memory and streamed, concatenated members, and damaged inputs, which
// must fail cleanly without reading or writing outside their buffers.
#include "decompress_fixtures.h"
#include <korva/decompress/bunzip2.h>
#include <korva/decompress/generic.h>
#include <korva/decompress/inflate.h>
#include <korva/decompress/unlz4.h>
#include <korva/decompress/unlzma.h>
#include <korva/decompress/unlzo.h>
#include <korva/decompress/unxz.h>
#include <korva/kernel.h>
#include <korva/ktest.h>

namespace {
struct format_case {
	const char *label;
	fixture f;
	decompress_fn fn;
	bool checked; // an integrity check or end mark catches any damage
};

// bzip2 levels 3 to 9 give the same one-block stream for this payload.
bool worth_damaging(const format_case &c)
{
	return c.fn != bunzip2 || c.f.data == fx_level1_bz2 || c.f.data == fx_level9_bz2;
}

// Built at run time: the fixture addresses are not constants in every build.
int format_cases(format_case *c)
{
	int n = 0;
	c[n++] = {"plain.gz", FX(plain_gz), gunzip, true};
	c[n++] = {"name.gz", FX(name_gz), gunzip, true};
	c[n++] = {"fields.gz", FX(fields_gz), gunzip, true};
	c[n++] = {"level1.bz2", FX(level1_bz2), bunzip2, true};
	c[n++] = {"level2.bz2", FX(level2_bz2), bunzip2, true};
	c[n++] = {"level3.bz2", FX(level3_bz2), bunzip2, true};
	c[n++] = {"level4.bz2", FX(level4_bz2), bunzip2, true};
	c[n++] = {"level5.bz2", FX(level5_bz2), bunzip2, true};
	c[n++] = {"level6.bz2", FX(level6_bz2), bunzip2, true};
	c[n++] = {"level7.bz2", FX(level7_bz2), bunzip2, true};
	c[n++] = {"level8.bz2", FX(level8_bz2), bunzip2, true};
	c[n++] = {"level9.bz2", FX(level9_bz2), bunzip2, true};
	c[n++] = {"none.xz", FX(none_xz), unxz, false};
	c[n++] = {"crc32.xz", FX(crc32_xz), unxz, true};
	c[n++] = {"crc64.xz", FX(crc64_xz), unxz, true};
	c[n++] = {"sha256.xz", FX(sha256_xz), unxz, true};
	c[n++] = {"plain.lzma", FX(plain_lzma), unlzma, false};
	c[n++] = {"plain.lzo", FX(plain_lzo), unlzo, false};
	c[n++] = {"old.lzo", FX(old_lzo), unlzo, false};
	c[n++] = {"legacy.lz4", FX(legacy_lz4), unlz4, false};
	return n;
}
constexpr int MAX_CASES = 24;

// LZ4 through flush needs 8 MiB buffers for input and output: more than the
// interim allocator of the image holds. The image decodes LZ4 from memory.
bool flush_mode_fits(const format_case &c)
{
#ifdef KORVA_HOST
	return true;
#else
	return c.fn != unlz4;
#endif
}

u8 *outbuf_for_payload() { return static_cast<u8 *>(kzalloc(FX(payload_bin).size + 64, GFP_KERNEL)); }
} // namespace

KTEST(decompress, method_by_magic)
{
	const char *name = "unset";
	const u8 one[] = {0x1f};
	KEXPECT_EQ(decompress_method(one, 1, &name), nullptr);
	KEXPECT_EQ(name, nullptr);

	struct {
		u8 magic[2];
		decompress_fn fn;
		const char *name;
	} table[] = {
		{{0x1f, 0x8b}, gunzip, "gzip"},  {{0x1f, 0x9e}, gunzip, "gzip"}, {{0x42, 0x5a}, bunzip2, "bzip2"},
		{{0x5d, 0x00}, unlzma, "lzma"},  {{0xfd, 0x37}, unxz, "xz"},     {{0x89, 0x4c}, unlzo, "lzo"},
		{{0x02, 0x21}, unlz4, "lz4"},    {{0x30, 0x37}, nullptr, nullptr},
	};
	for (auto &t : table) {
		name = "unset";
		KTEST_INFO("magic %02x %02x\n", t.magic[0], t.magic[1]);
		KEXPECT_EQ(decompress_method(t.magic, 2, &name), t.fn);
		KEXPECT_STREQ(name, t.name);
	}
	KEXPECT_EQ(decompress_method(table[0].magic, 2, nullptr), gunzip);

	format_case cases[MAX_CASES];
	int n = format_cases(cases);
	for (int i = 0; i < n; i++)
		KEXPECT_EQ(decompress_method(cases[i].f.data, cases[i].f.size, nullptr), cases[i].fn);
}

// Whole input and output in memory; posp covers the whole member.
KTEST(decompress, every_format_in_memory)
{
	format_case cases[MAX_CASES];
	int n = format_cases(cases);
	u8 *out = outbuf_for_payload();
	KASSERT_TRUE(out);
	for (int i = 0; i < n; i++) {
		KTEST_INFO("%s\n", cases[i].label);
		u8 *in = fx::copy(cases[i].f);
		memset(out, 0, FX(payload_bin).size);
		fx::reset(1);
		s64 pos = -1;
		int rc = cases[i].fn(in, cases[i].f.size, nullptr, nullptr, out, &pos, fx::record_error);
		KEXPECT_EQ(rc, 0);
		KEXPECT_EQ(fx::errors, 0);
		KEXPECT_MEMEQ(out, FX(payload_bin).data, FX(payload_bin).size);
		KEXPECT_EQ(pos, static_cast<s64>(cases[i].f.size));
		kfree(in);
	}
	kfree(out);
	fx::release();
}

// Input from fill in awkward piece sizes, output through flush.
KTEST(decompress, every_format_streamed)
{
	format_case cases[MAX_CASES];
	int n = format_cases(cases);
	for (int i = 0; i < n; i++) {
		// The LZ4 and LZO stream modes read whole blocks in one fill;
		// the others take what fill gives.
		bool whole_blocks = cases[i].fn == unlz4 || cases[i].fn == unlzo;
		if (!flush_mode_fits(cases[i]))
			continue;
		const size_t chunks[] = {1ul << 20, 4097, 13};
		for (size_t chunk : chunks) {
			if (whole_blocks && chunk != 1ul << 20)
				continue;
			// The gzip header is read from the first piece of input.
			if (cases[i].fn == gunzip && chunk < 64)
				continue;
			KTEST_INFO("%s in pieces of %zu\n", cases[i].label, chunk);
			int rc = fx::run_stream(cases[i].fn, cases[i].f, chunk);
			KEXPECT_EQ(rc, 0);
			KEXPECT_STREQ(fx::first_error, "");
			KEXPECT_TRUE(fx::output_is(FX(payload_bin)));
		}
		KTEST_INFO("%s from memory through flush\n", cases[i].label);
		KEXPECT_EQ(fx::run_flush(cases[i].fn, cases[i].f), 0);
		KEXPECT_TRUE(fx::output_is(FX(payload_bin)));
	}
	fx::release();
}

// Two members back to back: each decode stops at its member's end and
// reports it, so the caller can continue there.
KTEST(decompress, concatenated_members)
{
	format_case cases[MAX_CASES];
	int n = format_cases(cases);
	for (int i = 0; i < n; i++) {
		fixture f = cases[i].f;
		if (cases[i].fn == unlz4 || cases[i].fn == unlzma)
			continue; // LZ4: one stream of frames, below; LZMA: in lzma_edges
		if (!flush_mode_fits(cases[i]))
			continue;
		KTEST_INFO("%s twice\n", cases[i].label);
		u8 *two = static_cast<u8 *>(kmalloc(2 * f.size, GFP_KERNEL));
		memcpy(two, f.data, f.size);
		memcpy(two + f.size, f.data, f.size);
		s64 pos = 0;
		fx::reset(1 << 20);
		int rc = cases[i].fn(two, 2 * f.size, nullptr, fx::flush_to_sink, nullptr, &pos, fx::record_error);
		KEXPECT_EQ(rc, 0);
		KEXPECT_EQ(pos, static_cast<s64>(f.size));
		s64 pos2 = 0;
		rc = cases[i].fn(two + pos, 2 * f.size - pos, nullptr, fx::flush_to_sink, nullptr, &pos2,
				 fx::record_error);
		KEXPECT_EQ(rc, 0);
		KEXPECT_EQ(pos2, static_cast<s64>(f.size));
		KEXPECT_EQ(fx::out.len, 2 * FX(payload_bin).size);
		KEXPECT_MEMEQ(fx::out.buf + FX(payload_bin).size, FX(payload_bin).data, FX(payload_bin).size);
		kfree(two);
	}

	// LZ4: a second frame's magic is skipped and its chunks decoded too.
	fixture lz = FX(legacy_lz4);
	size_t plen = FX(payload_bin).size;
	u8 *two = static_cast<u8 *>(kmalloc(2 * lz.size, GFP_KERNEL));
	u8 *out = static_cast<u8 *>(kzalloc(2 * plen, GFP_KERNEL));
	memcpy(two, lz.data, lz.size);
	memcpy(two + lz.size, lz.data, lz.size);
	s64 pos = 0;
	KEXPECT_EQ(unlz4(two, 2 * lz.size, nullptr, nullptr, out, &pos, fx::record_error), 0);
	KEXPECT_EQ(pos, static_cast<s64>(2 * lz.size));
	KEXPECT_MEMEQ(out, FX(payload_bin).data, plen);
	KEXPECT_MEMEQ(out + plen, FX(payload_bin).data, plen);
	kfree(two);
	kfree(out);
	fx::release();
}

// Cut short anywhere inside the data, every format fails with a message.
KTEST(decompress, truncated_inputs_fail)
{
	format_case cases[MAX_CASES];
	int n = format_cases(cases);
	for (int i = 0; i < n; i++) {
		size_t size = cases[i].f.size;
		if (!flush_mode_fits(cases[i]) || !worth_damaging(cases[i]))
			continue;
		// Legacy LZ4 has no end mark: a cut between chunks is a shorter
		// valid stream, so cut inside the one chunk.
		const size_t cuts[] = {0, 1, 3, 12, 40, size / 3, size / 2, size - 20};
		for (size_t cut : cuts) {
			KTEST_INFO("%s cut to %zu bytes\n", cases[i].label, cut);
			int rc = fx::run_flush(cases[i].fn, cases[i].f, cut);
			KEXPECT_NE(rc, 0);
			// bzip2 reports bad data by its status only.
			if (cases[i].fn != bunzip2)
				KEXPECT_NE(fx::first_error[0], '\0');
		}
	}
	fx::release();
}

// A changed byte in the middle: formats with a check refuse the data; the
// others may decode garbage but stay within their buffers.
KTEST(decompress, corrupted_inputs)
{
	format_case cases[MAX_CASES];
	int n = format_cases(cases);
	for (int i = 0; i < n; i++) {
		if (!flush_mode_fits(cases[i]) || !worth_damaging(cases[i]))
			continue;
		const size_t spots[] = {cases[i].f.size / 2, cases[i].f.size / 5, cases[i].f.size - 30};
		for (size_t at : spots) {
			KTEST_INFO("%s with byte %zu changed\n", cases[i].label, at);
			u8 *in = fx::copy(cases[i].f);
			in[at] ^= 0x5a;
			fx::reset(1 << 20);
			int rc = cases[i].fn(in, cases[i].f.size, nullptr, fx::flush_to_sink, nullptr, nullptr,
					     fx::record_error);
			if (cases[i].checked) {
				KEXPECT_NE(rc, 0);
				KEXPECT_NE(fx::first_error[0], '\0');
			}
			kfree(in);
		}
	}
	fx::release();
}

KTEST(decompress, gzip_header_and_trailer)
{
	fixture gz = FX(plain_gz);
	u8 *in = fx::copy(gz);

	// The second gzip magic is chosen by the table but is not gzip.
	in[1] = 0x9e;
	s64 pos = -1;
	fx::reset(1 << 20);
	KEXPECT_NE(gunzip(in, gz.size, nullptr, fx::flush_to_sink, nullptr, &pos, fx::record_error), 0);
	KEXPECT_STREQ(fx::first_error, "Not a gzip file");
	KEXPECT_EQ(pos, 0);
	in[1] = 0x8b;

	// A name that runs to the end of the input.
	const u8 named[] = {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
	KEXPECT_NE(fx::run_flush(gunzip, fixture{named, sizeof(named)}), 0);
	KEXPECT_STREQ(fx::first_error, "header error");

	// Reserved flag bits, and a header CRC that does not match.
	u8 reserved[16] = {0x1f, 0x8b, 8, 0x20, 0, 0, 0, 0, 0, 3};
	KEXPECT_NE(fx::run_flush(gunzip, fixture{reserved, sizeof(reserved)}), 0);
	KEXPECT_STREQ(fx::first_error, "header error");
	fixture fields = FX(fields_gz);
	u8 *bad_hcrc = fx::copy(fields);
	size_t hcrc_at = 10 + 2 + 8 + 12 + 27; // fixed, extra, name, comment
	bad_hcrc[hcrc_at] ^= 1;
	KEXPECT_NE(fx::run_flush(gunzip, fixture{bad_hcrc, fields.size}), 0);
	KEXPECT_STREQ(fx::first_error, "header error");
	kfree(bad_hcrc);

	// The trailer: CRC, length, and bytes missing.
	struct {
		size_t at;
		const char *error;
	} trailer[] = {{gz.size - 8, "crc error"}, {gz.size - 1, "length error"}};
	for (auto &t : trailer) {
		in[t.at] ^= 0x10;
		KEXPECT_NE(fx::run_flush(gunzip, fixture{in, gz.size}), 0);
		KEXPECT_STREQ(fx::first_error, t.error);
		KEXPECT_EQ(fx::out.len, FX(payload_bin).size);
		in[t.at] ^= 0x10;
	}
	KEXPECT_NE(fx::run_flush(gunzip, gz, gz.size - 3), 0);
	KEXPECT_STREQ(fx::first_error, "truncated gzip trailer");

	// Followed by other bytes: posp points just past the trailer.
	u8 *more = static_cast<u8 *>(kmalloc(gz.size + 5, GFP_KERNEL));
	memcpy(more, gz.data, gz.size);
	memcpy(more + gz.size, "tail!", 5);
	fx::reset(1 << 20);
	KEXPECT_EQ(gunzip(more, gz.size + 5, nullptr, fx::flush_to_sink, nullptr, &pos, fx::record_error), 0);
	KEXPECT_EQ(pos, static_cast<s64>(gz.size));
	kfree(more);

	// Output bounded by __gunzip's limit; a refused flush.
	u8 *out = outbuf_for_payload();
	fx::reset(1);
	KEXPECT_NE(__gunzip(in, gz.size, nullptr, nullptr, out, 1000, nullptr, fx::record_error), 0);
	KEXPECT_STREQ(fx::first_error, "uncompression error");
	kfree(out);
	fx::reset(1 << 20);
	fx::flush_limit = 100;
	KEXPECT_NE(gunzip(in, gz.size, nullptr, fx::flush_to_sink, nullptr, nullptr, fx::record_error), 0);
	KEXPECT_STREQ(fx::first_error, "write error");
	kfree(in);
	fx::release();
}

KTEST(decompress, bzip2_edges)
{
	// "BZh" and a digit 0 or a letter: not bzip2, no message.
	const u8 lasts[] = {'0', 'x'};
	for (u8 last : lasts) {
		const u8 bad[] = {'B', 'Z', 'h', last, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
		KEXPECT_EQ(fx::run_flush(bunzip2, fixture{bad, sizeof(bad)}), -2);
		KEXPECT_EQ(fx::errors, 0);
	}
	KEXPECT_EQ(fx::run_flush(bunzip2, FX(empty_bz2)), 0);
	KEXPECT_EQ(fx::out.len, 0ul);
	// Cut inside its stream CRC: the missing bits read as 0, which is
	// that CRC, but the input ended early.
	for (size_t cut = 1; cut <= 4; cut++)
		KEXPECT_EQ(fx::run_flush(bunzip2, FX(empty_bz2), FX(empty_bz2).size - cut), -3);

	// A wrong stream CRC in the end marker, in an empty stream too.
	u8 *empty = fx::copy(FX(empty_bz2));
	empty[FX(empty_bz2).size - 1] ^= 1;
	KEXPECT_EQ(fx::run_flush(bunzip2, fixture{empty, FX(empty_bz2).size}), -1);
	KEXPECT_STREQ(fx::first_error, "Data integrity error when decompressing.");
	kfree(empty);

	// A wrong block CRC (the 32 bits after "BZh9" and the block magic):
	// the block's output still goes out in full, the last piece too.
	fixture bz = FX(level9_bz2);
	u8 *in = fx::copy(bz);
	in[4 + 6] ^= 0x80;
	KEXPECT_EQ(fx::run_flush(bunzip2, fixture{in, bz.size}), -1);
	KEXPECT_STREQ(fx::first_error, "Data integrity error when decompressing.");
	KEXPECT_TRUE(fx::output_is(FX(payload_bin)));
	kfree(in);

	// An output routine that takes less than offered.
	fx::reset(1 << 20);
	fx::flush_limit = 10;
	in = fx::copy(bz);
	KEXPECT_EQ(bunzip2(in, bz.size, nullptr, fx::flush_to_sink, nullptr, nullptr, fx::record_error), -4);
	KEXPECT_STREQ(fx::first_error, "Compressed file ends unexpectedly");
	kfree(in);
	fx::release();
}

namespace {
// A bzip2 stream written bit by bit: one block holding the single byte 'a',
// with the fields the block checks look at open to change.
struct bz_block_fields {
	u32 orig_ptr;
	int selector_ones; // the selector's move-to-front index
	u32 first_len;	   // starting code length of the first group
	const char *first_len_bits; // its adjustment before symbol 0
};

struct bz_writer {
	u8 buf[64];
	size_t bits;
	void put(u32 v, int n)
	{
		while (n--) {
			buf[bits / 8] |= ((v >> n) & 1) << (7 - bits % 8);
			bits++;
		}
	}
	void put(const char *s)
	{
		for (; *s; s++)
			put(*s == '1', 1);
	}
};

u32 bz_crc_of(const u8 *p, size_t n)
{
	u32 crc = ~0u;
	for (size_t i = 0; i < n; i++) {
		crc ^= static_cast<u32>(p[i]) << 24;
		for (int b = 0; b < 8; b++)
			crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
	}
	return ~crc;
}

size_t bz_one_byte_stream(bz_writer &w, const bz_block_fields &f)
{
	u32 crc = bz_crc_of(reinterpret_cast<const u8 *>("a"), 1);
	w = {};
	w.put('B', 8), w.put('Z', 8), w.put('h', 8), w.put('1', 8);
	w.put(0x314159, 24), w.put(0x265359, 24), w.put(crc, 32);
	w.put(0, 1); // not randomised
	w.put(f.orig_ptr, 24);
	w.put(1u << (15 - 6), 16), w.put(1u << (15 - 1), 16); // 0x61 only
	w.put(2, 3), w.put(1, 15);			       // two groups, one selector
	for (int i = 0; i < f.selector_ones; i++)
		w.put(1, 1);
	w.put(0, 1);
	// Symbols RUNA, RUNB and end of block: lengths 2, 2, 1.
	w.put(f.first_len, 5), w.put(f.first_len_bits), w.put("0"), w.put("0"), w.put("110");
	w.put(1, 5), w.put("100"), w.put("0"), w.put("110");
	w.put("10"), w.put("0"); // RUNA (one 'a'), end of block
	w.put(0x177245, 24), w.put(0x385090, 24), w.put(crc, 32);
	return (w.bits + 7) / 8;
}
} // namespace

// The block checks, on a stream small enough to write by hand.
KTEST(decompress, bzip2_block_limits)
{
	struct {
		const char *what;
		bz_block_fields f;
		int rc;
	} cases[] = {
		{"valid", {0, 0, 1, "10"}, 0},
		{"selector index 1 of 2", {0, 1, 1, "10"}, 0},
		{"selector index equal to the group count", {0, 2, 1, "10"}, -5},
		{"code length 0", {0, 0, 0, "10"}, -5},
		{"code length 21", {0, 0, 20, "10"}, -5},
		// Lengths 3, 3, 2 leave codes 1xx unused; the data starts "100".
		{"bits that start no code", {0, 0, 3, ""}, -5},
		{"origin pointer at the block length", {1, 0, 1, "10"}, -5},
		{"origin pointer at the block size", {100000, 0, 1, "10"}, -5},
	};
	bz_writer w;
	for (auto &c : cases) {
		KTEST_INFO("%s\n", c.what);
		size_t n = bz_one_byte_stream(w, c.f);
		KEXPECT_EQ(fx::run_flush(bunzip2, fixture{w.buf, n}), c.rc);
		KEXPECT_EQ(fx::errors, 0);
		if (!c.rc)
			KEXPECT_TRUE(fx::out.len == 1 && fx::out.buf[0] == 'a');
	}
	fx::release();
}

namespace {
// A tiny LZMA encoder (lc = lp = pb = 0) that can write what no real encoder
// does: a distance reaching before the data, or a stream cut inside its end
// marker.
struct lzma_writer {
	u8 buf[64];
	size_t n;
	u64 low;
	u32 range;
	u8 cache;
	u64 cache_size;
	u16 probs[1846 + 0x300];
	int state;

	void shift_low()
	{
		if (static_cast<u32>(low) < 0xFF000000u || (low >> 32)) {
			u8 carry = static_cast<u8>(low >> 32);
			u8 temp = cache;
			do {
				buf[n++] = temp + carry;
				temp = 0xFF;
			} while (--cache_size);
			cache = static_cast<u8>(low >> 24);
		}
		cache_size++;
		low = (low & 0x00FFFFFF) << 8;
	}
	void bit(u16 *p, int b)
	{
		u32 bound = (range >> 11) * *p;
		if (!b) {
			range = bound;
			*p += (2048 - *p) >> 5;
		} else {
			low += bound;
			range -= bound;
			*p -= *p >> 5;
		}
		while (range < (1u << 24)) {
			range <<= 8;
			shift_low();
		}
	}
	void tree(u16 *p, int levels, u32 v)
	{
		u32 m = 1;
		while (levels--) {
			int b = (v >> levels) & 1;
			bit(p + m, b);
			m = 2 * m + b;
		}
	}
	void start(u32 dict_size, u64 dst_size)
	{
		*this = {};
		range = 0xFFFFFFFF;
		cache_size = 1;
		for (auto &p : probs)
			p = 1024;
		buf[n++] = 0; // lc = lp = pb = 0
		for (int i = 0; i < 4; i++)
			buf[n++] = static_cast<u8>(dict_size >> (8 * i));
		for (int i = 0; i < 8; i++)
			buf[n++] = static_cast<u8>(dst_size >> (8 * i));
	}
	void literal(u8 c)
	{
		bit(&probs[state * 16], 0);
		tree(&probs[1846], 8, c);
		state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
	}
	// A new match of length 2 to 9 at 1-based distance 1 to 4.
	void match(u32 rep0, u32 len = 2)
	{
		bit(&probs[state * 16], 1);
		bit(&probs[192 + state], 0);
		bit(&probs[818], 0);		   // length choice: low
		tree(&probs[818 + 2], 3, len - 2); // lengths 2 to 9
		tree(&probs[432], 6, rep0 - 1);
		state = state < 7 ? 7 : 10;
	}
	// The end marker: a match at the largest distance.
	void marker()
	{
		bit(&probs[state * 16], 1);
		bit(&probs[192 + state], 0);
		bit(&probs[818], 0);
		tree(&probs[818 + 2], 3, 0);
		tree(&probs[432], 6, 63);
		for (int i = 0; i < 26; i++) { // direct bits, all ones
			range >>= 1;
			low += range;
			while (range < (1u << 24)) {
				range <<= 8;
				shift_low();
			}
		}
		for (u32 i = 0, m = 1; i < 4; i++, m = 2 * m + 1) // align bits
			bit(&probs[802 + m], 1);
	}
	size_t finish()
	{
		for (int i = 0; i < 5; i++)
			shift_low();
		return n;
	}
};
} // namespace

// A distance may reach back to the first byte of the data and no further;
// a match may not run past the stated size.
KTEST(decompress, lzma_distance_limit)
{
	struct {
		const char *lits;
		u32 rep0;
		u32 dict;
		const char *out; // nullptr: corrupt
		u32 len = 2;
		u64 size = 0; // 0: the literals and the match
	} cases[] = {
		{"x", 1, 4096, "xxx"},
		{"x", 2, 4096, nullptr},
		{"xy", 2, 4096, "xyxy"},
		{"xy", 3, 4096, nullptr},
		{"xy", 2, 2, "xyxy"},
		{"xy", 2, 1, nullptr}, // past the dictionary
		{"xy", 2, 4096, nullptr, 2, 3}, // one byte more than the size allows
		// Through flush, the window of 4 holds "e" at its start and the
		// copy's source is behind the window's end, then wraps.
		{"abcde", 3, 4, "abcdecdecdecde", 9},
	};
	lzma_writer w;
	u8 *out = outbuf_for_payload();
	for (auto &c : cases) {
		KTEST_INFO("%s then distance %u length %u, dictionary %u\n", c.lits, c.rep0, c.len, c.dict);
		w.start(c.dict, c.size ? c.size : strlen(c.lits) + c.len);
		for (const char *l = c.lits; *l; l++)
			w.literal(*l);
		w.match(c.rep0, c.len);
		size_t n = w.finish();
		int rc = fx::run_flush(unlzma, fixture{w.buf, n});
		if (c.out) {
			KEXPECT_EQ(rc, 0);
			KEXPECT_EQ(fx::out.len, strlen(c.out));
			KEXPECT_MEMEQ(fx::out.buf, c.out, fx::out.len);
		} else {
			KEXPECT_EQ(rc, -1);
			KEXPECT_STREQ(fx::first_error, "LZMA data is corrupt");
		}
		// The same into one buffer, where nothing lies before the data.
		fx::reset(1);
		memset(out, 0, 32);
		rc = unlzma(w.buf, n, nullptr, nullptr, out, nullptr, fx::record_error);
		KEXPECT_EQ(rc, c.out ? 0 : -1);
		if (c.out)
			KEXPECT_STREQ(reinterpret_cast<char *>(out), c.out);
	}
	kfree(out);

	// Unknown size and an end marker; cut short, the marker may still
	// decode from the zero bytes read past the end, but the stream is
	// incomplete all the same.
	w.start(4096, ~0ull);
	w.literal('x');
	w.marker();
	size_t n = w.finish();
	for (size_t cut = 0; cut <= 3; cut++) {
		KTEST_INFO("end marker, %zu bytes cut\n", cut);
		int rc = fx::run_flush(unlzma, fixture{w.buf, n - cut});
		KEXPECT_EQ(rc, cut ? -1 : 0);
		KEXPECT_STREQ(fx::first_error, cut ? "unexpected EOF" : "");
		if (!cut)
			KEXPECT_TRUE(fx::output_is(fixture{reinterpret_cast<const u8 *>("x"), 1}));
	}
	fx::release();
}

KTEST(decompress, lzma_edges)
{
	// The coder may owe one byte after the last symbol (as in this stream
	// with other literal and position settings): the length reported still
	// covers the whole stream, so a second one after it decodes too.
	fixture lp4 = FX(lp4_lzma);
	u8 *two = static_cast<u8 *>(kmalloc(2 * lp4.size, GFP_KERNEL));
	KASSERT_NE(two, nullptr);
	memcpy(two, lp4.data, lp4.size);
	memcpy(two + lp4.size, lp4.data, lp4.size);
	s64 pos = 0;
	fx::reset(1 << 20);
	KEXPECT_EQ(unlzma(two, 2 * lp4.size, nullptr, fx::flush_to_sink, nullptr, &pos, fx::record_error), 0);
	KEXPECT_EQ(pos, static_cast<s64>(lp4.size));
	s64 pos2 = 0;
	KEXPECT_EQ(unlzma(two + pos, 2 * lp4.size - pos, nullptr, fx::flush_to_sink, nullptr, &pos2,
			  fx::record_error),
		   0);
	KEXPECT_EQ(pos2, static_cast<s64>(lp4.size));
	KEXPECT_EQ(fx::out.len, 2 * FX(payload_bin).size);
	kfree(two);

	// Known size and no use of the end marker: decoding stops there.
	KEXPECT_EQ(fx::run_flush(unlzma, FX(sized_lzma)), 0);
	KEXPECT_TRUE(fx::output_is(FX(payload_bin)));
	// lc + lp = 12: the largest literal coder, over an empty stream.
	KEXPECT_EQ(fx::run_flush(unlzma, FX(wide_lzma)), 0);
	KEXPECT_EQ(fx::out.len, 0ul);
	// The 64 KiB window wraps many times through flush: checked by the
	// streamed case. A properties byte past the range:
	u8 *in = fx::copy(FX(plain_lzma));
	in[0] = 225;
	KEXPECT_EQ(fx::run_flush(unlzma, fixture{in, FX(plain_lzma).size}), -1);
	KEXPECT_STREQ(fx::first_error, "bad header");
	kfree(in);
	// A header cut short is an error, not an empty success.
	KEXPECT_EQ(fx::run_flush(unlzma, FX(sized_lzma), 8), -1);
	KEXPECT_STREQ(fx::first_error, "unexpected EOF");
	// A refused window flush.
	fx::reset(1 << 20);
	fx::flush_limit = 0;
	in = fx::copy(FX(plain_lzma));
	KEXPECT_EQ(unlzma(in, FX(plain_lzma).size, nullptr, fx::flush_to_sink, nullptr, nullptr, fx::record_error), -1);
	KEXPECT_STREQ(fx::first_error, "LZMA data is corrupt");
	kfree(in);
	fx::release();
}

KTEST(decompress, lz4_and_lzo_edges)
{
	u8 dummy[8] = {};
	struct {
		decompress_fn fn;
		const char *both, *neither;
	} api[] = {
		{unlz4, "Both input pointer and fill function provided,", "NULL input pointer and missing fill function"},
		{unlzo, "Both input pointer and fill function provided, don't know what to do",
		 "NULL input pointer and missing fill function"},
	};
	u8 *out = outbuf_for_payload();
	for (auto &a : api) {
		fx::reset(16);
		KEXPECT_NE(a.fn(dummy, 8, fx::fill_from_source, nullptr, out, nullptr, fx::record_error), 0);
		KEXPECT_STREQ(fx::first_error, a.both);
		fx::reset(16);
		KEXPECT_NE(a.fn(nullptr, 0, nullptr, nullptr, out, nullptr, fx::record_error), 0);
		KEXPECT_STREQ(fx::first_error, a.neither);
		fx::reset(16);
		KEXPECT_NE(a.fn(dummy, 8, nullptr, nullptr, nullptr, nullptr, fx::record_error), 0);
		KEXPECT_STREQ(fx::first_error, "NULL output pointer and no flush function provided");
	}

	u8 *lz = fx::copy(FX(plain_lzo));
	fx::reset(16);
	KEXPECT_NE(unlz4(lz, FX(plain_lzo).size, nullptr, nullptr, out, nullptr, fx::record_error), 0);
	KEXPECT_STREQ(fx::first_error, "invalid header");
	kfree(lz);
	// A chunk size past the end of the input is refused before decoding.
	lz = fx::copy(FX(legacy_lz4));
	lz[6] = 0x7f;
	fx::reset(16);
	KEXPECT_NE(unlz4(lz, FX(legacy_lz4).size, nullptr, nullptr, out, nullptr, fx::record_error), 0);
	KEXPECT_STREQ(fx::first_error, "data corrupted");
	kfree(lz);
	kfree(out);

	KEXPECT_NE(fx::run_flush(unlzo, FX(legacy_lz4)), 0);
	KEXPECT_STREQ(fx::first_error, "invalid header");
	// The first block's uncompressed length: 256 KiB + 1 is too long.
	fixture lzo = FX(plain_lzo);
	u8 *in = fx::copy(lzo);
	size_t first_block = lzo.size;
	for (size_t i = 9; i + 4 < lzo.size; i++) {
		if (in[i] == 0x00 && in[i + 1] == 0x04 && in[i + 2] == 0x00 && in[i + 3] == 0x00) {
			first_block = i;
			break;
		}
	}
	KASSERT_LT(first_block, lzo.size);
	in[first_block + 3] = 1;
	KEXPECT_NE(fx::run_flush(unlzo, fixture{in, lzo.size}), 0);
	KEXPECT_STREQ(fx::first_error, "dest len longer than block size");
	// A refused flush fails without a message.
	in[first_block + 3] = 0;
	fx::reset(1 << 20);
	fx::flush_limit = 1;
	KEXPECT_NE(unlzo(in, lzo.size, nullptr, fx::flush_to_sink, nullptr, nullptr, fx::record_error), 0);
	KEXPECT_EQ(fx::errors, 0);
	kfree(in);
	fx::release();
}

KTEST(decompress, xz_container)
{
	// Several blocks, more input than one library call is given.
	fixture noise = FX(noise_xz);
	KASSERT_GT(noise.size, 64ul * 1024);
	u8 *out = static_cast<u8 *>(kmalloc(FX(noise_bin).size, GFP_KERNEL));
	u8 *in = fx::copy(noise);
	fx::reset(1);
	s64 pos = 0;
	KEXPECT_EQ(unxz(in, noise.size, nullptr, nullptr, out, &pos, fx::record_error), 0);
	KEXPECT_STREQ(fx::first_error, "");
	KEXPECT_MEMEQ(out, FX(noise_bin).data, FX(noise_bin).size);
	KEXPECT_EQ(pos, static_cast<s64>(noise.size));
	kfree(in);
	kfree(out);
	KEXPECT_EQ(fx::run_flush(unxz, noise), 0);
	KEXPECT_TRUE(fx::output_is(FX(noise_bin)));

	in = fx::copy(FX(crc64_xz));
	in[2] ^= 1;
	KEXPECT_NE(fx::run_flush(unxz, fixture{in, FX(crc64_xz).size}), 0);
	KEXPECT_STREQ(fx::first_error, "Input is not in the XZ format (wrong magic bytes)");
	kfree(in);
	KEXPECT_NE(fx::run_flush(unxz, FX(crc64_xz), FX(crc64_xz).size - 1), 0);
	KEXPECT_STREQ(fx::first_error, "XZ-compressed data is corrupt");
	// Single-call mode over a truncated stream.
	out = outbuf_for_payload();
	in = fx::copy(FX(crc64_xz), FX(crc64_xz).size - 1);
	fx::reset(1);
	KEXPECT_NE(unxz(in, FX(crc64_xz).size - 1, nullptr, nullptr, out, nullptr, fx::record_error), 0);
	KEXPECT_STREQ(fx::first_error, "XZ-compressed data is corrupt");
	kfree(in);
	kfree(out);
	// Single-call mode over a damaged check.
	out = outbuf_for_payload();
	in = fx::copy(FX(sha256_xz));
	in[FX(sha256_xz).size - 40] ^= 1;
	fx::reset(1);
	KEXPECT_NE(unxz(in, FX(sha256_xz).size, nullptr, nullptr, out, nullptr, fx::record_error), 0);
	KEXPECT_STREQ(fx::first_error, "XZ-compressed data is corrupt");
	kfree(in);
	kfree(out);
	fx::release();
}

// Rounds of random damage per format: many on the host, under the
// sanitizers; a few in the slow emulated kernel.
#ifdef KORVA_HOST
constexpr int damage_rounds = 400;
#else
constexpr int damage_rounds = 4;
#endif

// Random damage to every format: whatever the result, no access outside
// the buffers (the host build runs this under AddressSanitizer).
KTEST(decompress, random_mutations)
{
	// Damaged input must end in a plain status, never in a crash, an
	// overrun (the sanitizers watch the host run) or, for a format that
	// checks its data, a success with output other than the original.
	struct {
		fixture f;
		decompress_fn fn;
		bool checked;
	} cases[] = {{FX(small_gz), gunzip, true},    {FX(small_bz2), bunzip2, true},
		     {FX(small_xz), unxz, true},      {FX(small_lzma), unlzma, false},
		     {FX(small_lzo), unlzo, false},   {FX(small_lz4), unlz4, false}};
	fixture plain = FX(small_bin);
	u64 x = 0x9e3779b97f4a7c15ull;
	auto next = [&x] {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		return x;
	};
	for (auto &c : cases) {
		fixture f = c.f;
		// LZ4 runs from memory into memory: through flush it takes 16 MiB
		// per run. Each input byte gives at most 255 output bytes.
		bool to_memory = c.fn == unlz4;
		size_t cap = to_memory ? f.size * 255 + 4096 : 1 << 20;
		fx::reset(cap);
		for (int r = 0; r < damage_rounds; r++) {
			u8 *in = fx::copy(f);
			size_t len = f.size;
			int edits = 1 + next() % 4;
			for (int e = 0; e < edits; e++) {
				// Mostly near the start, where the structure is.
				size_t at = (next() % 2) ? next() % kstd::min<size_t>(len, 64) : next() % len;
				in[at] ^= static_cast<u8>(1u << (next() % 8));
			}
			if (next() % 4 == 0)
				len = next() % len;
			fx::out.len = 0;
			int rc;
			if (to_memory)
				rc = c.fn(in, len, nullptr, nullptr, fx::out.buf, nullptr, fx::record_error);
			else
				rc = c.fn(in, len, nullptr, fx::flush_to_sink, nullptr, nullptr, fx::record_error);
			KEXPECT_LE(rc, 0);
			KEXPECT_LE(fx::out.len, cap);
			if (c.checked && rc == 0) {
				KEXPECT_EQ(fx::out.len, plain.size);
				KEXPECT_MEMEQ(fx::out.buf, plain.data, kstd::min(fx::out.len, plain.size));
			}
			kfree(in);
		}
	}
	fx::release();
}

// Into one buffer, the LZMA decoder reads its input unchecked while a whole
// symbol is buffered: damaged and cut streams of a stated size must still
// stay inside an input and an output of exactly their sizes, and every
// failure says why.
KTEST(decompress, lzma_damaged_in_memory)
{
	constexpr size_t header = 13;
	fixture plain = FX(small_bin);
	u8 *sized = fx::copy(FX(small_lzma));
	size_t size = FX(small_lzma).size;
	for (int i = 0; i < 8; i++) // the stated size bounds the output
		sized[5 + i] = static_cast<u8>(plain.size >> (8 * i));
	u8 *out = static_cast<u8 *>(kmalloc(plain.size, GFP_KERNEL));
	KASSERT_TRUE(sized && out);
	u64 x = 0x2545f4914f6cdd1dull;
	auto next = [&x] {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		return x;
	};
	for (int r = 0; r < damage_rounds; r++) {
		u8 *damaged = fx::copy(fixture{sized, size});
		int edits = r ? next() % 4 : 0; // the first run: the stream as it is
		for (int e = 0; e < edits; e++)
			damaged[header + next() % (size - header)] ^= static_cast<u8>(1u << (next() % 8));
		size_t len = r && next() % 2 ? header + next() % (size - header) : size;
		u8 *in = fx::copy(fixture{damaged, len});
		fx::reset(1);
		s64 pos = -1;
		int rc = unlzma(in, len, nullptr, nullptr, out, &pos, fx::record_error);
		if (rc == 0) {
			KEXPECT_LE(pos, static_cast<s64>(len));
			if (!edits)
				KEXPECT_MEMEQ(out, plain.data, plain.size);
		} else {
			KEXPECT_EQ(rc, -1);
			KEXPECT_NE(fx::first_error[0], '\0');
		}
		if (!edits && len == size)
			KEXPECT_EQ(rc, 0);
		kfree(in);
		kfree(damaged);
	}
	kfree(out);
	kfree(sized);
	fx::release();
}
