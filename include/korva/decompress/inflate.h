#pragma once
// Decoder for gzip (deflate) data.
#include <korva/decompress/generic.h>

int gunzip(unsigned char *inbuf, s64 len, decompress_fill_fn fill, decompress_flush_fn flush,
	unsigned char *outbuf, s64 *posp, decompress_error_fn error);

// As gunzip, with at most out_len bytes written to outbuf when there is no
// flush routine.
int __gunzip(unsigned char *inbuf, s64 len, decompress_fill_fn fill, decompress_flush_fn flush,
	     unsigned char *outbuf, s64 out_len, s64 *posp, decompress_error_fn error);
