// Allocation helpers built on kmalloc.
#include <korva/sections.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/vmalloc.h>

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *buf = static_cast<char *>(kmalloc(len, gfp));
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *buf = static_cast<char *>(kmalloc(len + 1, gfp));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata(reinterpret_cast<unsigned long>(s)))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *p)
{
	if (!is_kernel_rodata(reinterpret_cast<unsigned long>(p)))
		kfree(p);
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

// Slab memory when it is small or the caller cannot take vmalloc's sleeping
// page-table work; otherwise slab memory without warnings or retries
// first, then vmalloc.
void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
	if ((flags & GFP_KERNEL) != GFP_KERNEL || size <= 4096)
		return __kmalloc_node(size, flags, node);
	gfp_t kmalloc_flags = flags | __GFP_NOWARN;
	if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
		kmalloc_flags |= __GFP_NORETRY;
	void *ret = __kmalloc_node(size, kmalloc_flags, node);
	if (ret)
		return ret;
	return __vmalloc_node_flags_caller(size, node, flags, __builtin_return_address(0));
}

void kvfree(const void *p)
{
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}
