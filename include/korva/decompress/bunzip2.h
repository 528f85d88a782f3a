#pragma once
// Decoder for bzip2 data.
#include <korva/decompress/generic.h>

int bunzip2(unsigned char *inbuf, s64 len, decompress_fill_fn fill, decompress_flush_fn flush,
	unsigned char *outbuf, s64 *posp, decompress_error_fn error);
