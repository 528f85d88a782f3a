#pragma once
// The calling convention shared by the compressed-image decoders, and the
// choice of a decoder by the data's first two bytes.
//
// A decoder reads either the whole input at inbuf (len bytes) or pieces that
// fill(buf, size) delivers (a count of 0 or less ends the input), and writes
// either to outbuf (no length limit: the caller knows the size) or in pieces
// through flush(buf, n), which must take all n bytes. posp, when given,
// receives the input consumed so that the caller can go on after the stream.
// Failures are described through error() and give a non-zero result.
#include <korva/types.h>

typedef long (*decompress_fill_fn)(void *buf, unsigned long size);
typedef long (*decompress_flush_fn)(void *buf, unsigned long n);
typedef void (*decompress_error_fn)(const char *text);

typedef int (*decompress_fn)(unsigned char *inbuf, s64 len, decompress_fill_fn fill,
			     decompress_flush_fn flush, unsigned char *outbuf, s64 *posp,
			     decompress_error_fn error);

struct compress_format {
	unsigned char magic[2];
	const char *name;
	decompress_fn decompressor;
};

// Ends with an entry without name.
extern const compress_format compressed_formats[];

decompress_fn decompress_method(const unsigned char *inbuf, s64 len, const char **name);
