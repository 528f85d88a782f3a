// Allocation helpers built on kmalloc.
#include <korva/sections.h>
#include <korva/slab.h>
#include <korva/string.h>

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

void *vzalloc(size_t size)
{
	void *p = vmalloc(size);
	if (p)
		memset(p, 0, size);
	return p;
}

void *kvmalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags);
}

void kvfree(const void *p) { vfree(p); }
