// Allocation hooks for the compression libraries. They run inside a library
// call, so they first hand the processor back to ordinary kernel rules.
#include "decompress_libs.h"
#include <korva/slab.h>

void *decompress_zalloc(void *opaque, unsigned int items, unsigned int size)
{
	decompress_lib_callback_scope scope;
	return kvmalloc(static_cast<size_t>(items) * size, GFP_KERNEL);
}

void decompress_zfree(void *opaque, void *address)
{
	decompress_lib_callback_scope scope;
	kvfree(address);
}

static void *lzma_hook_alloc(void *opaque, size_t nmemb, size_t size)
{
	size_t bytes;
	if (__builtin_mul_overflow(nmemb, size, &bytes))
		return nullptr;
	decompress_lib_callback_scope scope;
	return kvmalloc(bytes, GFP_KERNEL);
}

static void lzma_hook_free(void *opaque, void *ptr)
{
	decompress_lib_callback_scope scope;
	kvfree(ptr);
}

const lzma_allocator decompress_lzma_allocator = {lzma_hook_alloc, lzma_hook_free, nullptr};
