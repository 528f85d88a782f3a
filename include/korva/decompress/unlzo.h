#pragma once
// Decoder for lzop file data.
#include <korva/decompress/generic.h>

int unlzo(unsigned char *inbuf, s64 len, decompress_fill_fn fill, decompress_flush_fn flush,
	unsigned char *outbuf, s64 *posp, decompress_error_fn error);
