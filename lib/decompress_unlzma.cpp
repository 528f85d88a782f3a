// Decoder of the classic LZMA file format: a 13-byte header (properties,
// dictionary size, uncompressed size or all ones) and range-coded LZMA data.
// Output goes to one contiguous buffer, or through a circular window that is
// flushed each time it fills.
#include <korva/decompress/unlzma.h>
#include <korva/kernel.h>
#include <korva/slab.h>

namespace {
struct lzma_header {
	u8 pos;
	u32 dict_size;
	u64 dst_size;
} __packed;
static_assert(sizeof(lzma_header) == 13);
static_assert(__builtin_offsetof(lzma_header, dict_size) == 1);
static_assert(__builtin_offsetof(lzma_header, dst_size) == 5);

constexpr u32 RC_TOP_VALUE = 1u << 24;
constexpr int RC_MODEL_TOTAL_BITS = 11;
constexpr int RC_MOVE_BITS = 5;
constexpr long LZMA_IOBUF_SIZE = 0x10000;

constexpr int LZMA_NUM_POS_BITS_MAX = 4;
constexpr int LZMA_LEN_NUM_LOW_BITS = 3;
constexpr int LZMA_LEN_NUM_MID_BITS = 3;
constexpr int LZMA_LEN_NUM_HIGH_BITS = 8;
constexpr int LZMA_LEN_CHOICE = 0;
constexpr int LZMA_LEN_CHOICE_2 = 1;
constexpr int LZMA_LEN_LOW = 2;
constexpr int LZMA_LEN_MID = LZMA_LEN_LOW + (1 << (LZMA_NUM_POS_BITS_MAX + LZMA_LEN_NUM_LOW_BITS));
constexpr int LZMA_LEN_HIGH = LZMA_LEN_MID + (1 << (LZMA_NUM_POS_BITS_MAX + LZMA_LEN_NUM_MID_BITS));
constexpr int LZMA_NUM_LEN_PROBS = LZMA_LEN_HIGH + (1 << LZMA_LEN_NUM_HIGH_BITS);
static_assert(LZMA_LEN_MID == 130 && LZMA_LEN_HIGH == 258 && LZMA_NUM_LEN_PROBS == 514);

constexpr int LZMA_NUM_STATES = 12;
constexpr int LZMA_NUM_LIT_STATES = 7;
constexpr int LZMA_START_POS_MODEL_INDEX = 4;
constexpr int LZMA_END_POS_MODEL_INDEX = 14;
constexpr int LZMA_NUM_POS_SLOT_BITS = 6;
constexpr int LZMA_NUM_LEN_TO_POS_STATES = 4;
constexpr int LZMA_NUM_ALIGN_BITS = 4;
constexpr int LZMA_MATCH_MIN_LEN = 2;

constexpr int LZMA_IS_MATCH = 0;
constexpr int LZMA_IS_REP = LZMA_IS_MATCH + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_IS_REP_G0 = LZMA_IS_REP + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_G1 = LZMA_IS_REP_G0 + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_G2 = LZMA_IS_REP_G1 + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_0_LONG = LZMA_IS_REP_G2 + LZMA_NUM_STATES;
constexpr int LZMA_POS_SLOT = LZMA_IS_REP_0_LONG + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_SPEC_POS = LZMA_POS_SLOT + (LZMA_NUM_LEN_TO_POS_STATES << LZMA_NUM_POS_SLOT_BITS);
constexpr int LZMA_ALIGN = LZMA_SPEC_POS + (1 << (LZMA_END_POS_MODEL_INDEX >> 1)) - LZMA_END_POS_MODEL_INDEX;
constexpr int LZMA_LEN_CODER = LZMA_ALIGN + (1 << LZMA_NUM_ALIGN_BITS);
constexpr int LZMA_REP_LEN_CODER = LZMA_LEN_CODER + LZMA_NUM_LEN_PROBS;
constexpr int LZMA_LITERAL = LZMA_REP_LEN_CODER + LZMA_NUM_LEN_PROBS;
constexpr int LZMA_BASE_SIZE = LZMA_LITERAL;
constexpr int LZMA_LIT_SIZE = 0x300;
static_assert(LZMA_IS_REP == 192 && LZMA_IS_REP_0_LONG == 240 && LZMA_POS_SLOT == 432 &&
	      LZMA_SPEC_POS == 688 && LZMA_ALIGN == 802 && LZMA_LEN_CODER == 818 &&
	      LZMA_REP_LEN_CODER == 1332 && LZMA_LITERAL == 1846);

long nofill(void *, unsigned long) { return -1; }

// The input side of the range coder. The hot state (range, code and the
// read cursor) lives in the decoder's locals so that it stays in registers;
// only running out of buffered bytes comes here.
struct rc_input {
	decompress_fill_fn fill;
	u8 *buffer;
	long buffer_size; // <= 0 once a read has failed
	decompress_error_fn error;
	bool eof;
};

struct rc_span {
	const u8 *ptr, *end;
};

// A failed read is reported once; from then on the decoder sees zero bytes
// until the main loop notices and stops.
noinline rc_span rc_refill(rc_input *in)
{
	if (in->eof)
		return {in->buffer, in->buffer};
	in->buffer_size = in->fill(in->buffer, LZMA_IOBUF_SIZE);
	in->eof = in->buffer_size <= 0;
	if (in->eof && in->error)
		in->error("unexpected EOF");
	return {in->buffer, in->buffer + (in->buffer_size > 0 ? in->buffer_size : 0)};
}

struct lzma_props {
	u32 dict_size;
	u64 dst_size;
	int lc;
	u32 literal_pos_mask, pos_state_mask;
};

enum class lzma_end { more, done, corrupt, input_failed, output_refused };

// The most input one symbol can take: each decoded bit normalises at most
// once, and the longest symbol is a new match with a long length and the
// largest distance slot (is-match, is-rep, two length choices, an 8-bit
// length, a 6-bit slot, 26 direct bits and 4 align bits). With this much
// input buffered, a symbol is decoded with no input checks.
constexpr long LZMA_IN_REQUIRED = 1 + 1 + 2 + 8 + 6 + 26 + 4;

// Decodes until dst_size bytes are out, the end marker, or a failure. Output
// goes to `out`: contiguous when `flush` is null, else a window of dict_size
// bytes handed to flush each time it fills.
struct lzma_result {
	lzma_end end;
	const u8 *ptr;
	size_t buffer_pos;
};

template <bool windowed>
lzma_result lzma_decode(rc_input *in, rc_span span, const lzma_props &pr, u16 *p, u8 *out,
			decompress_flush_fn flush)
{
	const u8 *ptr = span.ptr, *end = span.end;
	u32 range = 0xFFFFFFFF, code = 0;
	size_t buffer_pos = 0;
	u64 global_pos = 0;
	int state = 0;
	u32 rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
	const u32 dict_size = pr.dict_size;
	const u64 dst_size = pr.dst_size;
	const int lc = pr.lc;
	bool input_failed = in->buffer_size <= 0 && span.ptr >= span.end;

	// Past the end of the input each byte reads as 0 and the failure is
	// noted; the main loop stops after the symbol.
	auto next_byte_checked = [&]() __attribute__((always_inline)) -> u8 {
		if (__builtin_expect(ptr < end, 1))
			return *ptr++;
		rc_span s = rc_refill(in);
		ptr = s.ptr;
		end = s.end;
		if (ptr < end)
			return *ptr++;
		input_failed = true;
		return 0;
	};
	auto pos = [&]() __attribute__((always_inline)) -> u64 { return global_pos + buffer_pos; };
	auto peek = [&](u32 offs) __attribute__((always_inline)) -> u8 {
		if constexpr (!windowed)
			return out[buffer_pos - offs];
		return out[buffer_pos >= offs ? buffer_pos - offs : buffer_pos + dict_size - offs];
	};
	// A full window goes to flush; true when flush took all of it.
	auto window_full = [&]() __attribute__((always_inline)) -> bool {
		buffer_pos = 0;
		global_pos += dict_size;
		return flush(out, dict_size) == static_cast<long>(dict_size);
	};
	auto put = [&](u8 byte) __attribute__((always_inline)) -> bool {
		out[buffer_pos++] = byte;
		if (windowed && buffer_pos == dict_size)
			return window_full();
		return true;
	};
	// A distance may reach back to the first byte of the stream, never
	// further, and never beyond the dictionary.
	auto rep0_valid = [&]() __attribute__((always_inline)) {
		return rep0 <= dict_size && rep0 <= pos();
	};

	// One symbol: a literal, a match or a short repeat. With `checked`
	// false the caller has made sure that LZMA_IN_REQUIRED bytes are
	// buffered.
	auto symbol = [&]<bool checked>() __attribute__((always_inline)) -> lzma_end {
		auto normalize = [&]() __attribute__((always_inline)) {
			if (range < RC_TOP_VALUE) {
				range <<= 8;
				if constexpr (checked)
					code = (code << 8) | next_byte_checked();
				else
					code = (code << 8) | *ptr++;
			}
		};
		// One bit against probability *prob, which adapts to it: the
		// form for bits that steer the decoder.
		auto bit = [&](u16 *prob) __attribute__((always_inline)) -> u32 {
			normalize();
			u32 bound = *prob * (range >> RC_MODEL_TOTAL_BITS);
			if (code < bound) {
				range = bound;
				*prob += ((1 << RC_MODEL_TOTAL_BITS) - *prob) >> RC_MOVE_BITS;
				return 0;
			}
			range -= bound;
			code -= bound;
			*prob -= *prob >> RC_MOVE_BITS;
			return 1;
		};
		// The same without a branch on the bit, for the bits of a
		// literal, length or distance, which only feed the next
		// index and are poorly predicted.
		auto tree_bit = [&](u16 *prob) __attribute__((always_inline)) -> u32 {
			normalize();
			u32 pv = *prob;
			u32 bound = pv * (range >> RC_MODEL_TOTAL_BITS);
			u32 b = code >= bound;
			u32 mask = 0u - b;
			range = b ? range - bound : bound;
			code -= bound & mask;
			// Both updates in one: p - ((p - t) >> 5) with t = 2048 - 31
			// for a 0 and t = 0 for a 1 (an arithmetic shift).
			s32 t = static_cast<s32>(~mask & ((1u << RC_MODEL_TOTAL_BITS) - ((1u << RC_MOVE_BITS) - 1)));
			*prob = static_cast<u16>(pv - ((static_cast<s32>(pv) - t) >> RC_MOVE_BITS));
			return b;
		};
		auto direct_bit = [&]() __attribute__((always_inline)) -> u32 {
			normalize();
			range >>= 1;
			u32 b = code >= range;
			code -= range & (0u - b);
			return b;
		};
		auto tree = [&](u16 *probs, int levels) __attribute__((always_inline)) -> u32 {
			u32 sym = 1;
			for (int i = 0; i < levels; i++)
				sym = (sym << 1) | tree_bit(probs + sym);
			return sym - (1u << levels);
		};

		u32 pos_state = static_cast<u32>(pos()) & pr.pos_state_mask;
		if (!bit(p + LZMA_IS_MATCH + (state << LZMA_NUM_POS_BITS_MAX) + pos_state)) {
			u32 prev = pos() ? peek(1) : 0;
			u16 *prob = p + LZMA_LITERAL +
				    LZMA_LIT_SIZE * (((static_cast<u32>(pos()) & pr.literal_pos_mask) << lc) +
						     (prev >> (8 - lc)));
			u32 mi = 1;
			if (state < LZMA_NUM_LIT_STATES) {
#pragma GCC unroll 8
				for (int i = 0; i < 8; i++)
					mi = (mi << 1) | tree_bit(prob + mi);
			} else {
				// While the decoded bits agree with the byte at rep0,
				// its next bit selects one of two extra tables;
				// after the first disagreement, offset drops to 0 and
				// the plain table finishes the byte.
				u32 match_byte = peek(rep0);
				u32 offset = 0x100;
#pragma GCC unroll 8
				for (int i = 0; i < 8; i++) {
					match_byte <<= 1;
					u32 match_bit = match_byte & offset;
					u32 b = tree_bit(prob + offset + match_bit + mi);
					mi = (mi << 1) | b;
					offset &= match_bit ^ (b - 1);
				}
			}
			state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
			if (!put(static_cast<u8>(mi)))
				return lzma_end::output_refused;
			return lzma_end::more;
		}

		u16 *len_coder;
		if (!bit(p + LZMA_IS_REP + state)) {
			rep3 = rep2;
			rep2 = rep1;
			rep1 = rep0;
			state = state < LZMA_NUM_LIT_STATES ? 0 : 3;
			len_coder = p + LZMA_LEN_CODER;
		} else {
			if (!bit(p + LZMA_IS_REP_G0 + state)) {
				if (!bit(p + LZMA_IS_REP_0_LONG + (state << LZMA_NUM_POS_BITS_MAX) + pos_state)) {
					state = state < LZMA_NUM_LIT_STATES ? 9 : 11;
					if (!rep0_valid())
						return lzma_end::corrupt;
					if (!put(peek(rep0)))
						return lzma_end::output_refused;
					return lzma_end::more;
				}
			} else {
				u32 distance;
				if (!bit(p + LZMA_IS_REP_G1 + state)) {
					distance = rep1;
				} else {
					if (!bit(p + LZMA_IS_REP_G2 + state)) {
						distance = rep2;
					} else {
						distance = rep3;
						rep3 = rep2;
					}
					rep2 = rep1;
				}
				rep1 = rep0;
				rep0 = distance;
			}
			state = state < LZMA_NUM_LIT_STATES ? 8 : 11;
			len_coder = p + LZMA_REP_LEN_CODER;
		}

		u32 len;
		if (!bit(len_coder + LZMA_LEN_CHOICE))
			len = tree(len_coder + LZMA_LEN_LOW + (pos_state << LZMA_LEN_NUM_LOW_BITS),
				   LZMA_LEN_NUM_LOW_BITS);
		else if (!bit(len_coder + LZMA_LEN_CHOICE_2))
			len = (1 << LZMA_LEN_NUM_LOW_BITS) +
			      tree(len_coder + LZMA_LEN_MID + (pos_state << LZMA_LEN_NUM_MID_BITS),
				   LZMA_LEN_NUM_MID_BITS);
		else
			len = (1 << LZMA_LEN_NUM_LOW_BITS) + (1 << LZMA_LEN_NUM_MID_BITS) +
			      tree(len_coder + LZMA_LEN_HIGH, LZMA_LEN_NUM_HIGH_BITS);

		if (state < 4) {
			state += LZMA_NUM_LIT_STATES;
			u32 len_state = len < LZMA_NUM_LEN_TO_POS_STATES ? len : LZMA_NUM_LEN_TO_POS_STATES - 1;
			u32 pos_slot = tree(p + LZMA_POS_SLOT + (len_state << LZMA_NUM_POS_SLOT_BITS),
					    LZMA_NUM_POS_SLOT_BITS);
			if (pos_slot >= LZMA_START_POS_MODEL_INDEX) {
				int num_bits = static_cast<int>(pos_slot >> 1) - 1;
				u16 *probs;
				rep0 = 2 | (pos_slot & 1);
				if (pos_slot < LZMA_END_POS_MODEL_INDEX) {
					rep0 <<= num_bits;
					probs = p + LZMA_SPEC_POS + rep0 - pos_slot - 1;
				} else {
					for (num_bits -= LZMA_NUM_ALIGN_BITS; num_bits--;)
						rep0 = (rep0 << 1) | direct_bit();
					probs = p + LZMA_ALIGN;
					rep0 <<= LZMA_NUM_ALIGN_BITS;
					num_bits = LZMA_NUM_ALIGN_BITS;
				}
				// Reverse bit tree: least significant bit first.
				u32 mi = 1;
				for (int i = 0; i < num_bits; i++) {
					u32 b = tree_bit(probs + mi);
					mi = (mi << 1) | b;
					rep0 |= b << i;
				}
			} else {
				rep0 = pos_slot;
			}
			if (++rep0 == 0) {
				// The end marker, unless decoded from bytes that
				// were not there: that does not make a cut
				// stream whole.
				if (checked && input_failed)
					return lzma_end::input_failed;
				return lzma_end::done;
			}
		}
		if (!rep0_valid())
			return lzma_end::corrupt;
		len += LZMA_MATCH_MIN_LEN;

		// The copy stops at dst_size; in a window, also where the
		// source or the destination reaches the window's end. Forward
		// order keeps an overlapping source right, eight bytes at a
		// time when none of the eight read is written in the same
		// step: the source is at least eight behind, or ahead (it
		// wrapped).
		u64 left = dst_size - pos();
		u32 n = left < len ? static_cast<u32>(left) : len;
		while (n) {
			size_t src = buffer_pos - rep0;
			if (windowed && buffer_pos < rep0)
				src += dict_size;
			u32 run = n;
			if constexpr (windowed) {
				size_t room = dict_size - (src > buffer_pos ? src : buffer_pos);
				if (run > room)
					run = static_cast<u32>(room);
			}
			u8 *d = out + buffer_pos;
			const u8 *s = out + src;
			u32 i = 0;
			if (src > buffer_pos || rep0 >= 8) {
				for (; i + 8 <= run; i += 8) {
					u64 v;
					__builtin_memcpy(&v, s + i, 8);
					__builtin_memcpy(d + i, &v, 8);
				}
			}
			for (; i < run; i++)
				d[i] = s[i];
			buffer_pos += run;
			n -= run;
			if (windowed && buffer_pos == dict_size && !window_full())
				return lzma_end::output_refused;
		}
		return left < len ? lzma_end::corrupt : lzma_end::more;
	};

	auto result = [&](lzma_end e) { return lzma_result{e, ptr, buffer_pos}; };

	for (int i = 0; i < 5; i++)
		code = (code << 8) | next_byte_checked();
	if (input_failed)
		return result(lzma_end::input_failed);

	while (pos() < dst_size) {
		lzma_end e;
		if (__builtin_expect(end - ptr >= LZMA_IN_REQUIRED, 1)) {
			e = symbol.template operator()<false>();
		} else {
			e = symbol.template operator()<true>();
			if (e == lzma_end::more && input_failed)
				e = lzma_end::input_failed;
		}
		if (e == lzma_end::done)
			break;
		if (e != lzma_end::more)
			return result(e);
	}

	// The coder's last normalisation is due only at the next symbol, but the
	// encoder has already written its byte: take it, so that the length
	// reported is the stream's and what follows starts after it.
	if (range < RC_TOP_VALUE) {
		range <<= 8;
		code = (code << 8) | next_byte_checked();
	}
	if (input_failed)
		return result(lzma_end::input_failed);
	return result(lzma_end::done);
}
} // namespace

int unlzma(unsigned char *buf, s64 in_len, decompress_fill_fn fill, decompress_flush_fn flush,
	   unsigned char *output, s64 *posp, decompress_error_fn error)
{
	lzma_header header;
	lzma_props pr;
	u16 *p = nullptr;
	u8 *window = nullptr;
	u8 *inbuf = buf;
	int ret = -1;

	if (!inbuf) {
		inbuf = static_cast<u8 *>(kmalloc(LZMA_IOBUF_SIZE, GFP_KERNEL));
		if (!inbuf) {
			if (error)
				error("Could not allocate input buffer");
			return -1;
		}
	}

	rc_input in = {fill ? fill : nofill, inbuf, in_len, error, false};
	rc_span span = {inbuf, inbuf + (in_len > 0 ? in_len : 0)};
	for (size_t i = 0; i < sizeof(header); i++) {
		if (span.ptr >= span.end) {
			span = rc_refill(&in);
			if (span.ptr >= span.end)
				break;
		}
		reinterpret_cast<u8 *>(&header)[i] = *span.ptr++;
	}
	// Nothing is decoded from a header that was not all there.
	if (in.buffer_size <= 0)
		goto free_in;
	if (header.pos >= 9 * 5 * 5) {
		if (error)
			error("bad header");
		goto free_in;
	}
	pr.lc = header.pos % 9;
	pr.literal_pos_mask = (1u << ((header.pos / 9) % 5)) - 1;
	pr.pos_state_mask = (1u << (header.pos / 45)) - 1;
	pr.dict_size = header.dict_size ? header.dict_size : 1;
	pr.dst_size = header.dst_size;

	window = output;
	if (!window) {
		window = static_cast<u8 *>(vmalloc(kstd::min<u64>(pr.dst_size, pr.dict_size)));
		if (!window)
			goto free_in;
	}
	{
		int lp = (header.pos / 9) % 5;
		size_t num_probs = LZMA_BASE_SIZE + (static_cast<size_t>(LZMA_LIT_SIZE) << (pr.lc + lp));
		p = static_cast<u16 *>(vmalloc(num_probs * sizeof(*p)));
		if (!p)
			goto free_window;
		for (size_t i = 0; i < num_probs; i++)
			p[i] = (1 << RC_MODEL_TOTAL_BITS) >> 1;
	}

	{
		lzma_result r = flush ? lzma_decode<true>(&in, span, pr, p, window, flush)
				      : lzma_decode<false>(&in, span, pr, p, window, flush);
		if (r.end == lzma_end::corrupt || r.end == lzma_end::output_refused) {
			if (error)
				error("LZMA data is corrupt");
		} else if (r.end == lzma_end::done) {
			if (posp)
				*posp = r.ptr - inbuf;
			if (!flush || flush(window, r.buffer_pos) == static_cast<long>(r.buffer_pos))
				ret = 0;
		}
	}
	vfree(p);
free_window:
	if (!output)
		vfree(window);
free_in:
	if (!buf)
		kfree(inbuf);
	return ret;
}
