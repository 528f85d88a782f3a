// bzip2 stream decoder: Huffman-coded move-to-front symbols with run-length
// coding, an inverse Burrows-Wheeler transform per block of up to 900,000
// bytes, a final run-length stage on output, and CRC-32 checks per block and
// per stream. Streams: 4 KiB of input and output at a time.
#include <korva/decompress/bunzip2.h>
#include <korva/kernel.h>
#include <korva/slab.h>
#include <korva/string.h>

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

// Code lengths run from 1 to MAX_HUFCODE_BITS; the tables are indexed by
// length, limit with one more slot for the sentinel after the longest.
struct group_data {
	int limit[MAX_HUFCODE_BITS + 1];
	int base[MAX_HUFCODE_BITS];
	int permute[MAX_SYMBOLS];
	int minLen, maxLen;

	int &limit_of(int len) { return limit[len - 1]; }
	int &base_of(int len) { return base[len - 1]; }
};

struct bunzip_data {
	int writeCopies, writePos, writeRunCountdown, writeCount, writeCurrent;
	decompress_fill_fn fill;
	long inbufCount, inbufPos;
	unsigned char *inbuf;
	unsigned int inbufBitCount, inbufBits;
	unsigned int headerCRC, totalCRC, writeCRC;
	unsigned int *dbuf, dbufSize;
	unsigned char selectors[MAX_SELECTORS];
	group_data groups[MAX_GROUPS];
	int io_error;
	int byteCount[256];
	unsigned char symToByte[256], mtfSymbol[256];
};

// CRC-32, polynomial 0x04C11DB7, most significant bit first.
constexpr struct crc_table {
	u32 t[256];
	constexpr crc_table() : t()
	{
		for (u32 i = 0; i < 256; i++) {
			u32 c = i << 24;
			for (int j = 0; j < 8; j++)
				c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
			t[i] = c;
		}
	}
} bz_crc;
static_assert(bz_crc.t[1] == 0x04C11DB7u && bz_crc.t[255] == 0xB1F740B4u);

long nofill(void *, unsigned long) { return -1; }

// The next n bits (n <= 32), most significant first. Once the input has run
// out every read gives 0 and fill is not called again.
unsigned int get_bits(bunzip_data *bd, unsigned int bits_wanted)
{
	unsigned int bits = 0;
	while (bd->inbufBitCount < bits_wanted) {
		if (bd->inbufPos >= bd->inbufCount) {
			if (bd->io_error)
				return 0;
			long n = bd->fill(bd->inbuf, BZIP2_IOBUF_SIZE);
			// The count stays as it was: a failed read must not
			// let the next one run past the buffer.
			if (n <= 0) {
				bd->io_error = RETVAL_UNEXPECTED_INPUT_EOF;
				return 0;
			}
			bd->inbufCount = n;
			bd->inbufPos = 0;
		}
		// Keep the accumulator from overflowing: move what it holds into
		// the result first.
		if (bd->inbufBitCount >= 24) {
			bits = bd->inbufBits & ((1ull << bd->inbufBitCount) - 1);
			bits_wanted -= bd->inbufBitCount;
			bits <<= bits_wanted;
			bd->inbufBitCount = 0;
		}
		bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
		bd->inbufBitCount += 8;
	}
	bd->inbufBitCount -= bits_wanted;
	bits |= (bd->inbufBits >> bd->inbufBitCount) & ((1ull << bits_wanted) - 1);
	return bits;
}

// Gives back bits that get_bits() delivered but were not used. Bits that
// were never there (input ended) are not given back.
void unget_bits(bunzip_data *bd, unsigned int n)
{
	if (!bd->io_error)
		bd->inbufBitCount += n;
}

// One Huffman symbol of the group, or -1 when the code is not valid.
int get_symbol(bunzip_data *bd, group_data *g)
{
	unsigned int j;
	unsigned int max = g->maxLen;
	// Straight from the accumulator while the buffer holds enough bytes.
	for (;;) {
		if (bd->inbufBitCount >= max) {
			bd->inbufBitCount -= max;
			j = (bd->inbufBits >> bd->inbufBitCount) & ((1u << max) - 1);
			break;
		}
		if (bd->inbufPos >= bd->inbufCount) {
			j = get_bits(bd, max);
			break;
		}
		bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
		bd->inbufBitCount += 8;
	}
	int i = g->minLen;
	while (static_cast<int>(j) > g->limit_of(i))
		++i;
	if (i > g->maxLen)
		return -1;
	unget_bits(bd, g->maxLen - i);
	int k = static_cast<int>(j >> (g->maxLen - i)) - g->base_of(i);
	if (k < 0 || k >= MAX_SYMBOLS)
		return -1;
	return g->permute[k];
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
		int temp[MAX_HUFCODE_BITS + 2];
		int len = get_bits(bd, 5);
		for (int s = 0; s < symCount; s++) {
			for (;;) {
				if (len < 1 || len > MAX_HUFCODE_BITS)
					return RETVAL_DATA_ERROR;
				unsigned int k = get_bits(bd, 2);
				if (k < 2) {
					unget_bits(bd, 1);
					break;
				}
				len += k == 2 ? 1 : -1;
			}
			length[s] = len;
		}
		int minLen = length[0], maxLen = length[0];
		for (int s = 1; s < symCount; s++) {
			if (length[s] > maxLen)
				maxLen = length[s];
			else if (length[s] < minLen)
				minLen = length[s];
		}
		group_data *hg = &bd->groups[g];
		hg->minLen = minLen;
		hg->maxLen = maxLen;
		int pp = 0;
		for (int l = minLen; l <= maxLen; l++) {
			temp[l] = hg->limit_of(l) = 0;
			for (int s = 0; s < symCount; s++)
				if (length[s] == l)
					hg->permute[pp++] = s;
		}
		for (int s = 0; s < symCount; s++)
			temp[length[s]]++;
		pp = 0;
		int tt = 0;
		for (int l = minLen; l < maxLen; l++) {
			pp += temp[l];
			hg->limit_of(l) = (pp << (maxLen - l)) - 1;
			pp <<= 1;
			tt += temp[l];
			hg->base_of(l + 1) = pp - tt;
		}
		hg->limit_of(maxLen + 1) = INT_MAX;
		hg->limit_of(maxLen) = pp + temp[maxLen] - 1;
		hg->base_of(minLen) = 0;
	}

	// Symbols: runs of the front byte (RUNA/RUNB), move-to-front indexes,
	// and the end of the block.
	for (i = 0; i < 256; i++) {
		byteCount[i] = 0;
		mtfSymbol[i] = static_cast<unsigned char>(i);
	}
	unsigned int dbufCount = 0;
	u64 runPos = 0, runLen = 0;
	int symLeft = 0, selector = 0;
	group_data *hg = nullptr;
	for (;;) {
		if (!symLeft--) {
			symLeft = GROUP_SIZE - 1;
			if (selector >= nSelectors)
				return RETVAL_DATA_ERROR;
			hg = &bd->groups[selectors[selector++]];
		}
		int nextSym = get_symbol(bd, hg);
		if (nextSym < 0)
			return RETVAL_DATA_ERROR;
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
			if (dbufCount + runLen >= dbufSize)
				return RETVAL_DATA_ERROR;
			unsigned char uc = symToByte[mtfSymbol[0]];
			byteCount[uc] += runLen;
			while (runLen--)
				dbuf[dbufCount++] = uc;
		}
		if (nextSym > symTotal)
			break;
		if (dbufCount >= dbufSize)
			return RETVAL_DATA_ERROR;
		int m = nextSym - 1;
		unsigned char uc = mtfSymbol[m];
		for (; m; m--)
			mtfSymbol[m] = mtfSymbol[m - 1];
		mtfSymbol[0] = uc;
		uc = symToByte[uc];
		byteCount[uc]++;
		dbuf[dbufCount++] = uc;
	}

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
		bd->writePos = dbuf[origPtr];
		bd->writeCurrent = static_cast<unsigned char>(bd->writePos & 0xff);
		bd->writePos >>= 8;
		bd->writeRunCountdown = 5;
	}
	bd->writeCount = dbufCount;
	return RETVAL_OK;
}

// Fills up to len bytes of outbuf; a negative result is the final status.
int read_bunzip(bunzip_data *bd, unsigned char *outbuf, int len)
{
	if (bd->writeCount < 0)
		return bd->writeCount;
	int gotcount = 0;
	const unsigned int *dbuf = bd->dbuf;
	int pos = bd->writePos;
	int xcurrent = bd->writeCurrent;
	int previous;

	if (bd->writeCopies) {
		--bd->writeCopies;
		for (;;) {
			if (gotcount >= len) {
				bd->writePos = pos;
				bd->writeCurrent = xcurrent;
				bd->writeCopies++;
				return len;
			}
			outbuf[gotcount++] = xcurrent;
			bd->writeCRC = (bd->writeCRC << 8) ^ bz_crc.t[(bd->writeCRC >> 24) ^ xcurrent];
			if (bd->writeCopies) {
				--bd->writeCopies;
				continue;
			}
		decode_next_byte:
			if (!bd->writeCount--)
				break;
			previous = xcurrent;
			pos = dbuf[pos];
			xcurrent = pos & 0xff;
			pos >>= 8;
			// Four equal bytes are followed by a count of further copies.
			if (--bd->writeRunCountdown) {
				if (xcurrent != previous)
					bd->writeRunCountdown = 4;
			} else {
				bd->writeCopies = xcurrent;
				xcurrent = previous;
				bd->writeRunCountdown = 5;
				if (!bd->writeCopies)
					goto decode_next_byte;
				--bd->writeCopies;
			}
		}
		bd->writeCRC = ~bd->writeCRC;
		bd->totalCRC = ((bd->totalCRC << 1) | (bd->totalCRC >> 31)) ^ bd->writeCRC;
		if (bd->writeCRC != bd->headerCRC) {
			bd->totalCRC = bd->headerCRC + 1;
			return RETVAL_LAST_BLOCK;
		}
	}

	int status = get_next_block(bd);
	if (status) {
		bd->writeCount = status;
		return status != RETVAL_LAST_BLOCK ? status : gotcount;
	}
	bd->writeCRC = 0xffffffffu;
	pos = bd->writePos;
	xcurrent = bd->writeCurrent;
	goto decode_next_byte;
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
