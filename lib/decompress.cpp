// Choice of an image decoder by the first two bytes of the data.
#include <korva/decompress/bunzip2.h>
#include <korva/decompress/generic.h>
#include <korva/decompress/inflate.h>
#include <korva/decompress/unlz4.h>
#include <korva/decompress/unlzma.h>
#include <korva/decompress/unlzo.h>
#include <korva/decompress/unxz.h>
#include <korva/printk.h>

constinit const compress_format compressed_formats[] = {
	{{0x1f, 0x8b}, "gzip", gunzip},
	{{0x1f, 0x9e}, "gzip", gunzip},
	{{0x42, 0x5a}, "bzip2", bunzip2},
	{{0x5d, 0x00}, "lzma", unlzma},
	{{0xfd, 0x37}, "xz", unxz},
	{{0x89, 0x4c}, "lzo", unlzo},
	{{0x02, 0x21}, "lz4", unlz4},
	{{0, 0}, nullptr, nullptr},
};

decompress_fn decompress_method(const unsigned char *inbuf, s64 len, const char **name)
{
	if (len < 2) {
		if (name)
			*name = nullptr;
		return nullptr;
	}
	pr_debug("Compressed data magic: %#.2x %#.2x\n", inbuf[0], inbuf[1]);
	const compress_format *cf = compressed_formats;
	for (; cf->name; cf++) {
		if (cf->magic[0] == inbuf[0] && cf->magic[1] == inbuf[1])
			break;
	}
	if (name)
		*name = cf->name;
	return cf->decompressor;
}
