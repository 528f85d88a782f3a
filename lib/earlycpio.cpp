// Search of an uncompressed "newc" cpio archive in memory: used before file
// systems exist, for instance to find processor microcode in the boot
// loader's image. Reads only; every offset is checked against the input.
#include <korva/earlycpio.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/string.h>

namespace {
enum cpio_fields {
	C_MAGIC,
	C_INO,
	C_MODE,
	C_UID,
	C_GID,
	C_NLINK,
	C_MTIME,
	C_FILESIZE,
	C_MAJ,
	C_MIN,
	C_RMAJ,
	C_RMIN,
	C_NAMESIZE,
	C_CHKSUM,
	C_NFIELDS
};
// A 6-character magic and 13 fields of 8 hexadecimal characters.
constexpr size_t CPIO_HEADER_LEN = 8 * C_NFIELDS - 2;
static_assert(CPIO_HEADER_LEN == 110);
constexpr u32 CPIO_MAGIC_NEWC = 0x070701; // and 0x070702 with checksums
constexpr u32 S_IFMT = 0170000, S_IFREG = 0100000;

bool parse_hex(const char *p, int n, u32 *v)
{
	*v = 0;
	for (int i = 0; i < n; i++) {
		unsigned char c = p[i];
		unsigned char x = c - '0';
		if (x >= 10) {
			x = (c | 0x20) - 'a';
			if (x >= 6)
				return false;
			x += 10;
		}
		*v = *v << 4 | x;
	}
	return true;
}
} // namespace

cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
	cpio_data cd = {nullptr, 0, ""};
	const char *base = static_cast<const char *>(data);
	size_t mypathsize = strlen(path);
	size_t off = 0; // of the current member, from base
	u32 ch[C_NFIELDS];

	while (len - off > CPIO_HEADER_LEN) {
		const char *p = base + off;
		if (!*p) {
			off += 4;
			continue;
		}
		if (!parse_hex(p, 6, &ch[C_MAGIC]))
			return cd;
		for (int i = 1; i < C_NFIELDS; i++) {
			if (!parse_hex(p + 6 + 8 * (i - 1), 8, &ch[i]))
				return cd;
		}
		if (ch[C_MAGIC] - CPIO_MAGIC_NEWC > 1)
			return cd;

		// 64-bit sums of 32-bit fields cannot wrap.
		u64 name = off + CPIO_HEADER_LEN;
		u64 dstart = ALIGN_UP(name + ch[C_NAMESIZE], 4);
		u64 next = ALIGN_UP(dstart + ch[C_FILESIZE], 4);
		if (next > len)
			return cd;

		const char *nptr = base + name;
		if ((ch[C_MODE] & S_IFMT) == S_IFREG && ch[C_NAMESIZE] >= mypathsize &&
		    !memcmp(nptr, path, mypathsize)) {
			if (nextoff)
				*nextoff = static_cast<long>(next);
			size_t rest = ch[C_NAMESIZE] - mypathsize; // with its terminating zero
			if (rest >= MAX_CPIO_FILE_NAME)
				pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n",
					static_cast<int>(strnlen(nptr, ch[C_NAMESIZE])), nptr,
					MAX_CPIO_FILE_NAME);
			// The name need not be terminated inside a damaged archive.
			size_t n = strnlen(nptr + mypathsize, kstd::min<size_t>(rest, MAX_CPIO_FILE_NAME - 1));
			memcpy(cd.name, nptr + mypathsize, n);
			cd.name[n] = '\0';
			cd.data = const_cast<char *>(base + dstart);
			cd.size = ch[C_FILESIZE];
			return cd;
		}
		off = next;
	}
	return cd;
}
