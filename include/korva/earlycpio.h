#pragma once
// Read-only search of an uncompressed "newc" cpio archive in memory, for use
// before any file system exists.
#include <korva/types.h>

constexpr int MAX_CPIO_FILE_NAME = 18;

struct cpio_data {
	void *data;
	size_t size;
	char name[MAX_CPIO_FILE_NAME];
};

// The first regular file whose name starts with path; size 0 when there is
// none. nextoff, when given, receives the offset of the member after it.
cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
