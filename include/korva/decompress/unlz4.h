#pragma once
// Decoder for LZ4 legacy-frame data.
#include <korva/decompress/generic.h>

int unlz4(unsigned char *inbuf, s64 len, decompress_fill_fn fill, decompress_flush_fn flush,
	unsigned char *outbuf, s64 *posp, decompress_error_fn error);
