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

struct rc {
	decompress_fill_fn fill;
	u8 *ptr;
	u8 *buffer;
	u8 *buffer_end;
	long buffer_size;
	u32 code;
	u32 range;
	u32 bound;
	decompress_error_fn error;
	bool eof;
};

// A failed read is reported once; from then on the decoder sees zero bytes
// until the main loop notices and stops.
void rc_read(rc *rc)
{
	rc->buffer_size = rc->fill(rc->buffer, LZMA_IOBUF_SIZE);
	rc->eof = rc->buffer_size <= 0;
	if (rc->eof && rc->error)
		rc->error("unexpected EOF");
	rc->ptr = rc->buffer;
	rc->buffer_end = rc->buffer + (rc->buffer_size > 0 ? rc->buffer_size : 0);
}

u8 rc_next_byte(rc *rc)
{
	if (rc->ptr >= rc->buffer_end) {
		if (rc->eof)
			return 0;
		rc_read(rc);
		if (rc->eof)
			return 0;
	}
	return *rc->ptr++;
}

void rc_init(rc *rc, decompress_fill_fn fill, u8 *buffer, long buffer_size, decompress_error_fn error)
{
	rc->fill = fill ? fill : nofill;
	rc->buffer = buffer;
	rc->buffer_size = buffer_size;
	rc->buffer_end = buffer + (buffer_size > 0 ? buffer_size : 0);
	rc->ptr = rc->buffer;
	rc->code = 0;
	rc->range = 0xFFFFFFFF;
	rc->error = error;
	rc->eof = false;
}

void rc_init_code(rc *rc)
{
	for (int i = 0; i < 5; i++)
		rc->code = (rc->code << 8) | rc_next_byte(rc);
}

void rc_do_normalize(rc *rc)
{
	rc->range <<= 8;
	rc->code = (rc->code << 8) | rc_next_byte(rc);
}

void rc_normalize(rc *rc)
{
	if (rc->range < RC_TOP_VALUE)
		rc_do_normalize(rc);
}

bool rc_is_bit_0(rc *rc, u16 *p)
{
	rc_normalize(rc);
	rc->bound = *p * (rc->range >> RC_MODEL_TOTAL_BITS);
	return rc->code < rc->bound;
}

void rc_update_bit_0(rc *rc, u16 *p)
{
	rc->range = rc->bound;
	*p += ((1 << RC_MODEL_TOTAL_BITS) - *p) >> RC_MOVE_BITS;
}

void rc_update_bit_1(rc *rc, u16 *p)
{
	rc->range -= rc->bound;
	rc->code -= rc->bound;
	*p -= *p >> RC_MOVE_BITS;
}

int rc_get_bit(rc *rc, u16 *p, int *symbol)
{
	if (rc_is_bit_0(rc, p)) {
		rc_update_bit_0(rc, p);
		*symbol *= 2;
		return 0;
	}
	rc_update_bit_1(rc, p);
	*symbol = *symbol * 2 + 1;
	return 1;
}

int rc_direct_bit(rc *rc)
{
	rc_normalize(rc);
	rc->range >>= 1;
	if (rc->code >= rc->range) {
		rc->code -= rc->range;
		return 1;
	}
	return 0;
}

void rc_bit_tree_decode(rc *rc, u16 *p, int num_levels, int *symbol)
{
	*symbol = 1;
	for (int i = num_levels; i--;)
		rc_get_bit(rc, p + *symbol, symbol);
	*symbol -= 1 << num_levels;
}

struct writer {
	u8 *buffer;
	u8 previous_byte;
	size_t buffer_pos;
	size_t bufsize;
	size_t global_pos;
	decompress_flush_fn flush;
	lzma_header *header;
};

struct cstate {
	int state;
	u32 rep0, rep1, rep2, rep3;
};

u64 get_pos(const writer *wr) { return wr->global_pos + wr->buffer_pos; }

u8 peek_old_byte(const writer *wr, u32 offs)
{
	if (!wr->flush)
		return wr->buffer[wr->buffer_pos - offs];
	size_t pos = wr->buffer_pos >= offs ? wr->buffer_pos - offs : wr->buffer_pos + wr->header->dict_size - offs;
	return wr->buffer[pos];
}

int write_byte(writer *wr, u8 byte)
{
	wr->buffer[wr->buffer_pos++] = wr->previous_byte = byte;
	if (wr->flush && wr->buffer_pos == wr->header->dict_size) {
		wr->buffer_pos = 0;
		wr->global_pos += wr->header->dict_size;
		if (wr->flush(wr->buffer, wr->header->dict_size) != static_cast<long>(wr->header->dict_size))
			return -1;
	}
	return 0;
}

// A distance may reach back to the first byte of the stream, never further,
// and never beyond the dictionary.
bool rep0_valid(const writer *wr, const cstate *cst)
{
	return cst->rep0 <= wr->header->dict_size && cst->rep0 <= get_pos(wr);
}

int copy_byte(writer *wr, u32 offs) { return write_byte(wr, peek_old_byte(wr, offs)); }

// The bytes of len not copied because the stream ended first; -1 when
// output was refused.
int copy_bytes(writer *wr, u32 rep0, int len)
{
	do {
		if (copy_byte(wr, rep0))
			return -1;
		len--;
	} while (len != 0 && get_pos(wr) < wr->header->dst_size);
	return len;
}

int process_bit0(writer *wr, rc *rc, cstate *cst, u16 *p, u16 *prob, int lc, u32 literal_pos_mask)
{
	int mi = 1;
	rc_update_bit_0(rc, prob);
	prob = p + LZMA_LITERAL +
	       LZMA_LIT_SIZE * (((get_pos(wr) & literal_pos_mask) << lc) + (wr->previous_byte >> (8 - lc)));

	if (cst->state >= LZMA_NUM_LIT_STATES) {
		int match_byte = peek_old_byte(wr, cst->rep0);
		do {
			match_byte <<= 1;
			int bit = match_byte & 0x100;
			u16 *prob_lit = prob + 0x100 + bit + mi;
			if (rc_get_bit(rc, prob_lit, &mi) != !!bit)
				break;
		} while (mi < 0x100);
	}
	while (mi < 0x100)
		rc_get_bit(rc, prob + mi, &mi);
	if (cst->state < 4)
		cst->state = 0;
	else if (cst->state < 10)
		cst->state -= 3;
	else
		cst->state -= 6;
	return write_byte(wr, mi);
}

int process_bit1(writer *wr, rc *rc, cstate *cst, u16 *p, int pos_state, u16 *prob)
{
	rc_update_bit_1(rc, prob);
	prob = p + LZMA_IS_REP + cst->state;
	if (rc_is_bit_0(rc, prob)) {
		rc_update_bit_0(rc, prob);
		cst->rep3 = cst->rep2;
		cst->rep2 = cst->rep1;
		cst->rep1 = cst->rep0;
		cst->state = cst->state < LZMA_NUM_LIT_STATES ? 0 : 3;
		prob = p + LZMA_LEN_CODER;
	} else {
		rc_update_bit_1(rc, prob);
		prob = p + LZMA_IS_REP_G0 + cst->state;
		if (rc_is_bit_0(rc, prob)) {
			rc_update_bit_0(rc, prob);
			prob = p + LZMA_IS_REP_0_LONG + (cst->state << LZMA_NUM_POS_BITS_MAX) + pos_state;
			if (rc_is_bit_0(rc, prob)) {
				rc_update_bit_0(rc, prob);
				cst->state = cst->state < LZMA_NUM_LIT_STATES ? 9 : 11;
				if (!rep0_valid(wr, cst))
					return -1;
				return copy_byte(wr, cst->rep0);
			}
			rc_update_bit_1(rc, prob);
		} else {
			u32 distance;
			rc_update_bit_1(rc, prob);
			prob = p + LZMA_IS_REP_G1 + cst->state;
			if (rc_is_bit_0(rc, prob)) {
				rc_update_bit_0(rc, prob);
				distance = cst->rep1;
			} else {
				rc_update_bit_1(rc, prob);
				prob = p + LZMA_IS_REP_G2 + cst->state;
				if (rc_is_bit_0(rc, prob)) {
					rc_update_bit_0(rc, prob);
					distance = cst->rep2;
				} else {
					rc_update_bit_1(rc, prob);
					distance = cst->rep3;
					cst->rep3 = cst->rep2;
				}
				cst->rep2 = cst->rep1;
			}
			cst->rep1 = cst->rep0;
			cst->rep0 = distance;
		}
		cst->state = cst->state < LZMA_NUM_LIT_STATES ? 8 : 11;
		prob = p + LZMA_REP_LEN_CODER;
	}

	u16 *prob_len = prob + LZMA_LEN_CHOICE;
	int offset, num_bits, len;
	if (rc_is_bit_0(rc, prob_len)) {
		rc_update_bit_0(rc, prob_len);
		prob_len = prob + LZMA_LEN_LOW + (pos_state << LZMA_LEN_NUM_LOW_BITS);
		offset = 0;
		num_bits = LZMA_LEN_NUM_LOW_BITS;
	} else {
		rc_update_bit_1(rc, prob_len);
		prob_len = prob + LZMA_LEN_CHOICE_2;
		if (rc_is_bit_0(rc, prob_len)) {
			rc_update_bit_0(rc, prob_len);
			prob_len = prob + LZMA_LEN_MID + (pos_state << LZMA_LEN_NUM_MID_BITS);
			offset = 1 << LZMA_LEN_NUM_LOW_BITS;
			num_bits = LZMA_LEN_NUM_MID_BITS;
		} else {
			rc_update_bit_1(rc, prob_len);
			prob_len = prob + LZMA_LEN_HIGH;
			offset = (1 << LZMA_LEN_NUM_LOW_BITS) + (1 << LZMA_LEN_NUM_MID_BITS);
			num_bits = LZMA_LEN_NUM_HIGH_BITS;
		}
	}
	rc_bit_tree_decode(rc, prob_len, num_bits, &len);
	len += offset;

	if (cst->state < 4) {
		int pos_slot;
		cst->state += LZMA_NUM_LIT_STATES;
		prob = p + LZMA_POS_SLOT +
		       ((len < LZMA_NUM_LEN_TO_POS_STATES ? len : LZMA_NUM_LEN_TO_POS_STATES - 1)
			<< LZMA_NUM_POS_SLOT_BITS);
		rc_bit_tree_decode(rc, prob, LZMA_NUM_POS_SLOT_BITS, &pos_slot);
		if (pos_slot >= LZMA_START_POS_MODEL_INDEX) {
			num_bits = (pos_slot >> 1) - 1;
			cst->rep0 = 2 | (pos_slot & 1);
			if (pos_slot < LZMA_END_POS_MODEL_INDEX) {
				cst->rep0 <<= num_bits;
				prob = p + LZMA_SPEC_POS + cst->rep0 - pos_slot - 1;
			} else {
				num_bits -= LZMA_NUM_ALIGN_BITS;
				while (num_bits--)
					cst->rep0 = (cst->rep0 << 1) | rc_direct_bit(rc);
				prob = p + LZMA_ALIGN;
				cst->rep0 <<= LZMA_NUM_ALIGN_BITS;
				num_bits = LZMA_NUM_ALIGN_BITS;
			}
			u32 bit = 1;
			int mi = 1;
			while (num_bits--) {
				if (rc_get_bit(rc, prob + mi, &mi))
					cst->rep0 |= bit;
				bit <<= 1;
			}
		} else {
			cst->rep0 = pos_slot;
		}
		if (++cst->rep0 == 0)
			return 0; // end marker
	}
	if (!rep0_valid(wr, cst))
		return -1;
	len += LZMA_MATCH_MIN_LEN;
	return copy_bytes(wr, cst->rep0, len);
}
} // namespace

int unlzma(unsigned char *buf, s64 in_len, decompress_fill_fn fill, decompress_flush_fn flush,
	   unsigned char *output, s64 *posp, decompress_error_fn error)
{
	lzma_header header;
	int lc, pb, lp;
	u32 pos_state_mask, literal_pos_mask;
	u16 *p = nullptr;
	rc rc;
	writer wr;
	cstate cst;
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

	cst.state = 0;
	cst.rep0 = cst.rep1 = cst.rep2 = cst.rep3 = 1;
	wr.header = &header;
	wr.flush = flush;
	wr.global_pos = 0;
	wr.previous_byte = 0;
	wr.buffer_pos = 0;
	wr.buffer = nullptr;

	rc_init(&rc, fill, inbuf, in_len, error);
	for (size_t i = 0; i < sizeof(header); i++)
		reinterpret_cast<u8 *>(&header)[i] = rc_next_byte(&rc);
	// Nothing is decoded from a header that was not all there.
	if (rc.buffer_size <= 0)
		goto free_in;
	if (header.pos >= 9 * 5 * 5) {
		if (error)
			error("bad header");
		goto free_in;
	}
	lc = header.pos % 9;
	lp = (header.pos / 9) % 5;
	pb = header.pos / 45;
	pos_state_mask = (1u << pb) - 1;
	literal_pos_mask = (1u << lp) - 1;
	if (header.dict_size == 0)
		header.dict_size = 1;

	if (output) {
		wr.buffer = output;
	} else {
		wr.bufsize = kstd::min<u64>(header.dst_size, header.dict_size);
		wr.buffer = static_cast<u8 *>(vmalloc(wr.bufsize));
		if (!wr.buffer)
			goto free_in;
	}
	{
		size_t num_probs = LZMA_BASE_SIZE + (static_cast<size_t>(LZMA_LIT_SIZE) << (lc + lp));
		p = static_cast<u16 *>(vmalloc(num_probs * sizeof(*p)));
		if (!p)
			goto free_window;
		for (size_t i = 0; i < num_probs; i++)
			p[i] = (1 << RC_MODEL_TOTAL_BITS) >> 1;
	}

	rc_init_code(&rc);
	if (rc.buffer_size <= 0)
		goto free_probs;

	while (get_pos(&wr) < header.dst_size) {
		int pos_state = get_pos(&wr) & pos_state_mask;
		u16 *prob = p + LZMA_IS_MATCH + (cst.state << LZMA_NUM_POS_BITS_MAX) + pos_state;
		if (rc_is_bit_0(&rc, prob)) {
			if (process_bit0(&wr, &rc, &cst, p, prob, lc, literal_pos_mask)) {
				if (error)
					error("LZMA data is corrupt");
				goto free_probs;
			}
		} else {
			if (process_bit1(&wr, &rc, &cst, p, pos_state, prob)) {
				if (error)
					error("LZMA data is corrupt");
				goto free_probs;
			}
		}
		// Also for the end marker: decoded from bytes that were not
		// there, it does not make a cut stream whole.
		if (rc.buffer_size <= 0)
			goto free_probs;
		if (cst.rep0 == 0)
			break;
	}

	// The coder's last normalisation is due only at the next symbol, but the
	// encoder has already written its byte: take it, so that the length
	// reported is the stream's and what follows starts after it.
	rc_normalize(&rc);
	if (rc.buffer_size <= 0)
		goto free_probs;
	if (posp)
		*posp = rc.ptr - rc.buffer;
	if (!wr.flush || wr.flush(wr.buffer, wr.buffer_pos) == static_cast<long>(wr.buffer_pos))
		ret = 0;
free_probs:
	vfree(p);
free_window:
	if (!output)
		vfree(wr.buffer);
free_in:
	if (!buf)
		kfree(inbuf);
	return ret;
}
