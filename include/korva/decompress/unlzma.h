#pragma once
// Decoder for LZMA-alone (.lzma) data.
#include <korva/decompress/generic.h>

int unlzma(unsigned char *inbuf, s64 len, decompress_fill_fn fill, decompress_flush_fn flush,
	unsigned char *outbuf, s64 *posp, decompress_error_fn error);
