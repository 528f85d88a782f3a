// bzip2 stream decoder: Huffman-coded move-to-front symbols with run-length
// coding, an inverse Burrows-Wheeler transform per block of up to 900,000
// bytes, a final run-length stage on output, and CRC-32 checks per block and
// per stream. Streams: 4 KiB of input and output at a time.
#include <korva/crc32.h>
#include <korva/decompress/bunzip2.h>
#include <korva/kernel.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/unaligned.h>

namespace {
constexpr int RETVAL_OK = 0;
constexpr int RETVAL_LAST_BLOCK = -1;
constexpr int RETVAL_NOT_BZIP_DATA = -2;
constexpr int RETVAL_UNEXPECTED_INPUT_EOF = -3;
constexpr int RETVAL_UNEXPECTED_OUTPUT_EOF = -4;
constexpr int RETVAL_DATA_ERROR = -5;
constexpr int RETVAL_OUT_OF_MEMORY = -6;
constexpr int RETVAL_OBSOLETE_INPUT = -7;

constexpr int BZIP2_IOBUF_SIZE = 4096;
constexpr int MAX_GROUPS = 6;
constexpr int GROUP_SIZE = 50;
constexpr int MAX_HUFCODE_BITS = 20;
constexpr int MAX_SYMBOLS = 258;
constexpr int SYMBOL_RUNB = 1;
constexpr int MAX_SELECTORS = 32768;

// Codes up to HUFF_TABLE_BITS long decode with one look-up of the next bits;
// longer ones walk the limits from there. An entry holds the symbol in its
// low 9 bits and the code length above; length 0 marks a longer code and
// HUFF_BAD bits that start no code.
constexpr unsigned HUFF_TABLE_BITS = 10;
constexpr u16 HUFF_LONG = 0;
constexpr u16 HUFF_BAD = 0xffff;
static_assert(MAX_SYMBOLS <= 512 && HUFF_TABLE_BITS < (HUFF_BAD >> 9));

// Indexed by code length (1 to MAX_HUFCODE_BITS); limit has one more slot
// for the sentinel after the longest.
struct group_data {
	int limit[MAX_HUFCODE_BITS + 2];
	int base[MAX_HUFCODE_BITS + 1];
	int permute[MAX_SYMBOLS];
	int minLen, maxLen;
	int longFrom; // first length the limit walk tries for codes past the table
	u16 table[1 << HUFF_TABLE_BITS];
};

// The bit reader keeps its bits at the top of inbufBits; below them may lie
// bits of the next input byte, which are the bits that byte brings anyway.
struct bunzip_data {
	int writeCopies, writePos, writeRunCountdown, writeCount, writeCurrent;
	decompress_fill_fn fill;
	long inbufCount, inbufPos;
	unsigned char *inbuf;
	unsigned int inbufBitCount;
	u64 inbufBits;
	unsigned int headerCRC, totalCRC, writeCRC;
	unsigned int *dbuf, dbufSize;
	unsigned char selectors[MAX_SELECTORS];
	group_data groups[MAX_GROUPS];
	int io_error;
	int byteCount[256];
	unsigned char symToByte[256];
	alignas(8) unsigned char mtfSymbol[256];
};

long nofill(void *, unsigned long) { return -1; }

// Tops the bit reader up to at least need bits (need <= 32), a byte at a
// time, calling fill when the buffer is used up. Once the input has run out
// every bit reads as 0 and fill is not called again.
noinline void refill_bits(bunzip_data *bd, unsigned int need)
{
	while (bd->inbufBitCount < need) {
		if (bd->inbufPos >= bd->inbufCount) {
			if (!bd->io_error) {
				long n = bd->fill(bd->inbuf, BZIP2_IOBUF_SIZE);
				// The count stays as it was on failure: a later
				// read must not run past the buffer.
				if (n > 0) {
					bd->inbufCount = n;
					bd->inbufPos = 0;
					continue;
				}
				bd->io_error = RETVAL_UNEXPECTED_INPUT_EOF;
			}
			bd->inbufBits = 0;
			bd->inbufBitCount = 63;
			return;
		}
		bd->inbufBits |= static_cast<u64>(bd->inbuf[bd->inbufPos++]) << (56 - bd->inbufBitCount);
		bd->inbufBitCount += 8;
	}
}

// The next n bits (1 <= n <= 32), most significant first.
unsigned int get_bits(bunzip_data *bd, unsigned int n)
{
	if (bd->inbufBitCount < n)
		refill_bits(bd, n);
	unsigned int v = static_cast<unsigned int>(bd->inbufBits >> (64 - n));
	bd->inbufBits <<= n;
	bd->inbufBitCount -= n;
	return v;
}

// The first-level table from the limits, so that it gives what the limit
// walk gives: a limit + 1 of a length up to the table's width is a multiple
// of the span of one table entry, so all codes under one entry agree.
void build_table(group_data *g)
{
	constexpr unsigned int T = HUFF_TABLE_BITS;
	int maxLen = g->maxLen;
	int top = maxLen < static_cast<int>(T) ? maxLen : static_cast<int>(T);
	u64 start = 0;
	for (int i = g->minLen; i <= top; i++) {
		// limit can be -1 (no code of this length or shorter yet).
		u64 lim = static_cast<u64>(static_cast<s64>(g->limit[i]) + 1);
		u64 end = maxLen >= static_cast<int>(T) ? lim >> (maxLen - T) : lim << (T - maxLen);
		if (end > (1u << T))
			end = 1u << T;
		for (; start < end; start++) {
			int k = static_cast<int>(start >> (T - i)) - g->base[i];
			g->table[start] = k >= 0 && k < MAX_SYMBOLS ? static_cast<u16>(g->permute[k] | i << 9) : HUFF_BAD;
		}
	}
	for (; start < (1u << T); start++)
		g->table[start] = maxLen > static_cast<int>(T) ? HUFF_LONG : HUFF_BAD;
	g->longFrom = g->minLen > static_cast<int>(T) ? g->minLen : T + 1;
}

// Moves entry m of the move-to-front list to the front and returns it. The
// list moves a word at a time, on whole aligned words only, so that every
// load is served by the store that wrote the same word.
inline unsigned char mtf_take(unsigned char *mtf, unsigned int m)
{
	unsigned char uc = mtf[m];
	unsigned int q = m >> 3;
	u64 w = get_unaligned_le64(mtf + 8 * q);
	u64 below = q ? get_unaligned_le64(mtf + 8 * q - 8) : 0;
	u64 moved = ~0ull >> (56 - 8 * (m & 7)); // bytes 0 to m of the word
	w = (w & ~moved) | ((w << 8) & moved) | (q ? below >> 56 : uc);
	put_unaligned_le64(w, mtf + 8 * q);
	while (q--) {
		w = below;
		below = q ? get_unaligned_le64(mtf + 8 * q - 8) : 0;
		put_unaligned_le64(w << 8 | (q ? below >> 56 : uc), mtf + 8 * q);
	}
	return uc;
}

int get_next_block(bunzip_data *bd)
{
	unsigned int *dbuf = bd->dbuf;
	unsigned int dbufSize = bd->dbufSize;
	unsigned char *selectors = bd->selectors;
	int *byteCount = bd->byteCount;
	unsigned char *symToByte = bd->symToByte;
	unsigned char *mtfSymbol = bd->mtfSymbol;

	unsigned int i = get_bits(bd, 24);
	unsigned int j = get_bits(bd, 24);
	bd->headerCRC = get_bits(bd, 32);
	if (i == 0x177245 && j == 0x385090)
		return RETVAL_LAST_BLOCK;
	if (i != 0x314159 || j != 0x265359)
		return RETVAL_NOT_BZIP_DATA;
	if (get_bits(bd, 1))
		return RETVAL_OBSOLETE_INPUT;
	unsigned int origPtr = get_bits(bd, 24);
	if (origPtr >= dbufSize)
		return RETVAL_DATA_ERROR;

	// Which byte values occur: 16 ranges of 16.
	unsigned int t = get_bits(bd, 16);
	int symTotal = 0;
	for (i = 0; i < 16; i++) {
		if (t & (1u << (15 - i))) {
			unsigned int k = get_bits(bd, 16);
			for (j = 0; j < 16; j++)
				if (k & (1u << (15 - j)))
					symToByte[symTotal++] = 16 * i + j;
		}
	}

	int groupCount = get_bits(bd, 3);
	if (groupCount < 2 || groupCount > MAX_GROUPS)
		return RETVAL_DATA_ERROR;
	int nSelectors = get_bits(bd, 15);
	if (!nSelectors)
		return RETVAL_DATA_ERROR;
	for (int g = 0; g < groupCount; g++)
		mtfSymbol[g] = g;
	for (int s = 0; s < nSelectors; s++) {
		int n = 0;
		while (get_bits(bd, 1)) {
			if (++n >= groupCount)
				return RETVAL_DATA_ERROR;
		}
		unsigned char uc = mtfSymbol[n];
		for (; n; n--)
			mtfSymbol[n] = mtfSymbol[n - 1];
		mtfSymbol[0] = selectors[s] = uc;
	}

	// Code lengths and decoding tables of each group.
	int symCount = symTotal + 2;
	for (int g = 0; g < groupCount; g++) {
		unsigned char length[MAX_SYMBOLS];
		int temp[MAX_HUFCODE_BITS + 2] = {};
		int len = get_bits(bd, 5);
		for (int s = 0; s < symCount; s++) {
			for (;;) {
				if (len < 1 || len > MAX_HUFCODE_BITS)
					return RETVAL_DATA_ERROR;
				// "0" ends the symbol's length: only its first
				// bit is taken.
				if (bd->inbufBitCount < 2)
					refill_bits(bd, 2);
				unsigned int k = static_cast<unsigned int>(bd->inbufBits >> 62);
				unsigned int used = k < 2 ? 1 : 2;
				bd->inbufBits <<= used;
				bd->inbufBitCount -= used;
				if (k < 2)
					break;
				len += k == 2 ? 1 : -1;
			}
			length[s] = len;
			temp[len]++;
		}
		int minLen = MAX_HUFCODE_BITS, maxLen = 1;
		for (int l = 1; l <= MAX_HUFCODE_BITS; l++) {
			if (temp[l]) {
				if (l < minLen)
					minLen = l;
				maxLen = l;
			}
		}
		group_data *hg = &bd->groups[g];
		hg->minLen = minLen;
		hg->maxLen = maxLen;
		// Symbols by length, and by number within a length.
		int next[MAX_HUFCODE_BITS + 2];
		int pp = 0;
		for (int l = minLen; l <= maxLen; l++) {
			next[l] = pp;
			pp += temp[l];
		}
		for (int s = 0; s < symCount; s++)
			hg->permute[next[length[s]]++] = s;
		pp = 0;
		int tt = 0;
		for (int l = minLen; l < maxLen; l++) {
			pp += temp[l];
			hg->limit[l] = (pp << (maxLen - l)) - 1;
			pp <<= 1;
			tt += temp[l];
			hg->base[l + 1] = pp - tt;
		}
		hg->limit[maxLen + 1] = INT_MAX;
		hg->limit[maxLen] = pp + temp[maxLen] - 1;
		hg->base[minLen] = 0;
		build_table(hg);
	}

	// Symbols: runs of the front byte (RUNA/RUNB), move-to-front indexes,
	// and the end of the block. The bit reader lives in locals here; the
	// fast refill takes eight bytes when the buffer holds them, which is
	// more than any code needs, and the byte-wise refill_bits does the rest.
	for (i = 0; i < 256; i++) {
		byteCount[i] = 0;
		mtfSymbol[i] = static_cast<unsigned char>(i);
	}
	u64 bits = bd->inbufBits;
	unsigned int bitCount = bd->inbufBitCount;
	const unsigned char *in = bd->inbuf;
	long inPos = bd->inbufPos, inCount = bd->inbufCount;

	int status = RETVAL_OK;
	unsigned int dbufCount = 0;
	u64 runPos = 0, runLen = 0;
	int symLeft = 0, selector = 0;
	const group_data *hg = nullptr;
	for (;;) {
		if (!symLeft--) {
			symLeft = GROUP_SIZE - 1;
			if (selector >= nSelectors) {
				status = RETVAL_DATA_ERROR;
				break;
			}
			hg = &bd->groups[selectors[selector++]];
		}
		if (bitCount < MAX_HUFCODE_BITS) {
			if (likely(inCount - inPos >= 8)) {
				bits |= get_unaligned_be64(in + inPos) >> bitCount;
				inPos += (63 - bitCount) >> 3;
				bitCount |= 56;
			} else {
				bd->inbufBits = bits;
				bd->inbufBitCount = bitCount;
				bd->inbufPos = inPos;
				refill_bits(bd, MAX_HUFCODE_BITS);
				bits = bd->inbufBits;
				bitCount = bd->inbufBitCount;
				inPos = bd->inbufPos;
				inCount = bd->inbufCount;
			}
		}
		unsigned int e = hg->table[bits >> (64 - HUFF_TABLE_BITS)];
		unsigned int len = e >> 9;
		int nextSym = e & 0x1ff;
		if (unlikely(len - 1 >= HUFF_TABLE_BITS)) {
			if (e != HUFF_LONG) {
				status = RETVAL_DATA_ERROR;
				break;
			}
			int maxLen = hg->maxLen;
			int code = static_cast<int>(bits >> (64 - maxLen));
			int l = hg->longFrom;
			while (code > hg->limit[l])
				++l;
			int k = l <= maxLen ? (code >> (maxLen - l)) - hg->base[l] : -1;
			if (k < 0 || k >= MAX_SYMBOLS) {
				status = RETVAL_DATA_ERROR;
				break;
			}
			nextSym = hg->permute[k];
			len = l;
		}
		bits <<= len;
		bitCount -= len;

		if (nextSym <= SYMBOL_RUNB) {
			if (!runPos) {
				runPos = 1;
				runLen = 0;
			}
			// Saturates: any length at or past the block size fails below.
			if (runLen < dbufSize) {
				runLen += (nextSym + 1) * runPos;
				if (runPos < dbufSize)
					runPos <<= 1;
			}
			continue;
		}
		if (runPos) {
			runPos = 0;
			if (dbufCount + runLen >= dbufSize) {
				status = RETVAL_DATA_ERROR;
				break;
			}
			unsigned char uc = symToByte[mtfSymbol[0]];
			byteCount[uc] += runLen;
			while (runLen--)
				dbuf[dbufCount++] = uc;
		}
		if (nextSym > symTotal)
			break;
		if (dbufCount >= dbufSize) {
			status = RETVAL_DATA_ERROR;
			break;
		}
		unsigned char uc = symToByte[mtf_take(mtfSymbol, nextSym - 1)];
		byteCount[uc]++;
		dbuf[dbufCount++] = uc;
	}
	// Whole bytes the reader holds go back to the buffer, so that the
	// count of consumed input is exact at the end of the stream.
	if (!bd->io_error) {
		unsigned int back = bitCount >> 3;
		if (back > inPos)
			back = inPos;
		inPos -= back;
		bitCount -= 8 * back;
	}
	bd->inbufBits = bitCount ? bits & (~0ull << (64 - bitCount)) : 0;
	bd->inbufBitCount = bitCount;
	bd->inbufPos = inPos;
	if (status)
		return status;

	// Inverse Burrows-Wheeler transform: link every byte to its successor.
	int sum = 0;
	for (i = 0; i < 256; i++) {
		int k = sum + byteCount[i];
		byteCount[i] = sum;
		sum = k;
	}
	for (i = 0; i < dbufCount; i++) {
		unsigned char uc = dbuf[i] & 0xff;
		dbuf[byteCount[uc]] |= i << 8;
		byteCount[uc]++;
	}
	if (dbufCount) {
		if (origPtr >= dbufCount)
			return RETVAL_DATA_ERROR;
		bd->writePos = dbuf[origPtr] >> 8;
		bd->writeCurrent = dbuf[origPtr] & 0xff;
	}
	bd->writeRunCountdown = 5;
	bd->writeCount = dbufCount;
	return RETVAL_OK;
}

// Fills up to len bytes of outbuf; a negative result is the final status.
// The walk through the block keeps its state in locals; the CRC is taken
// over the bytes written, a block's share at a time.
int read_bunzip(bunzip_data *bd, unsigned char *outbuf, int len)
{
	if (bd->writeCount < 0)
		return bd->writeCount;
	unsigned char *out = outbuf, *const end = outbuf + len;
	unsigned char *crcFrom = out;
	const unsigned int *dbuf = bd->dbuf;
	unsigned int pos = bd->writePos;
	unsigned int cur = bd->writeCurrent;
	int count = bd->writeCount;
	int countdown = bd->writeRunCountdown;
	int copies = bd->writeCopies;

	// No block yet: the state is as allocated.
	if (!countdown)
		goto next_block;
	for (;;) {
		for (; copies; copies--) {
			if (out == end)
				goto full;
			*out++ = static_cast<unsigned char>(cur);
		}
		while (count) {
			if (out == end)
				goto full;
			count--;
			unsigned int e = dbuf[pos];
			unsigned int b = e & 0xff;
			pos = e >> 8;
			// Four equal bytes are followed by a count of further copies.
			if (likely(--countdown)) {
				if (b != cur)
					countdown = 4;
				cur = b;
				*out++ = static_cast<unsigned char>(b);
			} else {
				countdown = 5;
				for (copies = b; copies; copies--) {
					if (out == end)
						goto full;
					*out++ = static_cast<unsigned char>(cur);
				}
			}
		}

		// The end of the block: its CRC, then the next block.
		{
			unsigned int crc = ~crc32_be(bd->writeCRC, crcFrom, out - crcFrom);
			bd->totalCRC = ((bd->totalCRC << 1) | (bd->totalCRC >> 31)) ^ crc;
			if (crc != bd->headerCRC) {
				// The bytes already here go out; the stream check then
				// fails on the next call.
				bd->totalCRC = bd->headerCRC + 1;
				bd->writeCount = RETVAL_LAST_BLOCK;
				return out - outbuf;
			}
		}
	next_block:
		int status = get_next_block(bd);
		if (status) {
			bd->writeCount = status;
			return status != RETVAL_LAST_BLOCK ? status : out - outbuf;
		}
		bd->writeCRC = 0xffffffffu;
		crcFrom = out;
		pos = bd->writePos;
		cur = bd->writeCurrent;
		count = bd->writeCount;
		countdown = bd->writeRunCountdown;
		copies = 0;
	}

full:
	bd->writeCRC = crc32_be(bd->writeCRC, crcFrom, out - crcFrom);
	bd->writePos = pos;
	bd->writeCurrent = cur;
	bd->writeCount = count;
	bd->writeRunCountdown = countdown;
	bd->writeCopies = copies;
	return len;
}

int start_bunzip(bunzip_data **bdp, unsigned char *inbuf, long len, decompress_fill_fn fill)
{
	auto *bd = static_cast<bunzip_data *>(kzalloc(sizeof(bunzip_data), GFP_KERNEL));
	*bdp = bd;
	if (!bd)
		return RETVAL_OUT_OF_MEMORY;
	bd->inbuf = inbuf;
	bd->inbufCount = len;
	bd->fill = fill ? fill : nofill;

	constexpr unsigned int BZh0 = 'B' << 24 | 'Z' << 16 | 'h' << 8 | '0';
	unsigned int i = get_bits(bd, 32);
	if (i - BZh0 - 1 >= 9)
		return RETVAL_NOT_BZIP_DATA;
	bd->dbufSize = 100000 * (i - BZh0);
	bd->dbuf = static_cast<unsigned int *>(vmalloc(bd->dbufSize * sizeof(unsigned int)));
	if (!bd->dbuf)
		return RETVAL_OUT_OF_MEMORY;
	return RETVAL_OK;
}
} // namespace

int bunzip2(unsigned char *buf, s64 len, decompress_fill_fn fill, decompress_flush_fn flush,
	    unsigned char *outbuf, s64 *pos, decompress_error_fn error)
{
	bunzip_data *bd = nullptr;
	int i = -1;
	unsigned char *inbuf;

	if (flush)
		outbuf = static_cast<unsigned char *>(kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL));
	if (!outbuf) {
		if (error)
			error("Could not allocate output buffer");
		return RETVAL_OUT_OF_MEMORY;
	}
	inbuf = buf ? buf : static_cast<unsigned char *>(kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL));
	if (!inbuf) {
		if (error)
			error("Could not allocate input buffer");
		i = RETVAL_OUT_OF_MEMORY;
		goto free_out;
	}
	i = start_bunzip(&bd, inbuf, len, fill);
	if (!i) {
		for (;;) {
			i = read_bunzip(bd, outbuf, BZIP2_IOBUF_SIZE);
			if (i <= 0)
				break;
			if (!flush)
				outbuf += i;
			else if (i != flush(outbuf, i)) {
				i = RETVAL_UNEXPECTED_OUTPUT_EOF;
				break;
			}
		}
		// An end seen while the last piece was handed out is kept for
		// the next call: take it from there, so the stream CRC is
		// always compared.
		if (i == 0 && bd->writeCount < 0)
			i = bd->writeCount;
	}

	if (i == RETVAL_LAST_BLOCK) {
		if (bd->headerCRC != bd->totalCRC) {
			if (error)
				error("Data integrity error when decompressing.");
		} else if (bd->io_error) {
			// A stream CRC read past the end of the input is 0, the
			// CRC of an empty stream: a cut stream would pass.
			i = bd->io_error;
		} else {
			i = RETVAL_OK;
		}
	} else if (i == RETVAL_UNEXPECTED_OUTPUT_EOF) {
		if (error)
			error("Compressed file ends unexpectedly");
	}
	if (bd) {
		vfree(bd->dbuf);
		if (pos)
			*pos = bd->inbufPos;
		kfree(bd);
	}
	if (!buf)
		kfree(inbuf);
free_out:
	if (flush)
		kfree(outbuf);
	return i;
}
