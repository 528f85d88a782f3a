// Every form of the processor-tuned block routines, whichever one boot chose.
#include <asm/cpufeature.h>
#include <korva/ktest.h>
#include <korva/string.h>

extern "C" {
void *memcpy_orig(void *, const void *, size_t);
void *memcpy_erms(void *, const void *, size_t);
void *memset_orig(void *, int, size_t);
void *memset_erms(void *, int, size_t);
}

namespace {
u8 src[1100], dst[1100], ref[1100];

void fill(u8 *p, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<u8>(i * 131 + seed);
}

using copy_fn = void *(*)(void *, const void *, size_t);
using set_fn = void *(*)(void *, int, size_t);
} // namespace

KTEST(memcpy_forms, copies_match_bytewise_copy)
{
	const copy_fn forms[] = {memcpy, memcpy_orig, memcpy_erms};
	for (copy_fn f : forms) {
		if (f == memcpy_erms && !boot_cpu_has(X86_FEATURE_ERMS))
			continue;
		for (size_t len = 0; len < 300; len += (len < 70 ? 1 : 23)) {
			for (size_t so = 0; so < 8; so += 3) {
				for (size_t doff = 0; doff < 8; doff += 5) {
					fill(src, sizeof(src), static_cast<unsigned>(len));
					fill(dst, sizeof(dst), 99);
					fill(ref, sizeof(ref), 99);
					for (size_t i = 0; i < len; i++)
						ref[doff + i] = src[so + i];
					KEXPECT_EQ(f(dst + doff, src + so, len), dst + doff);
					if (memcmp(dst, ref, sizeof(dst)) != 0) {
						KTEST_INFO("len %zu src+%zu dst+%zu\n", len, so, doff);
						KEXPECT_MEMEQ(dst, ref, sizeof(dst));
						return;
					}
				}
			}
		}
	}
}

KTEST(memcpy_forms, fills_match_bytewise_fill)
{
	const set_fn forms[] = {memset, memset_orig, memset_erms};
	for (set_fn f : forms) {
		if (f == memset_erms && !boot_cpu_has(X86_FEATURE_ERMS))
			continue;
		for (size_t len = 0; len < 200; len++) {
			for (size_t off = 0; off < 9; off += 4) {
				fill(dst, sizeof(dst), 5);
				fill(ref, sizeof(ref), 5);
				for (size_t i = 0; i < len; i++)
					ref[off + i] = 0xab;
				KEXPECT_EQ(f(dst + off, 0x3ab, len), dst + off);
				if (memcmp(dst, ref, sizeof(dst)) != 0) {
					KTEST_INFO("len %zu off %zu\n", len, off);
					KEXPECT_MEMEQ(dst, ref, sizeof(dst));
					return;
				}
			}
		}
	}
}

KTEST(memcpy_forms, memmove_long_same_alignment)
{
	// The rep-movsq paths start at 680 bytes with equal low address bytes.
	for (int dir = 0; dir < 2; dir++) {
		fill(src, sizeof(src), 3);
		for (size_t i = 0; i < sizeof(src); i++)
			ref[i] = src[i];
		size_t from = dir ? 8 : 264, to = dir ? 264 : 8, len = 811;
		for (size_t i = 0; i < len; i++)
			dst[i] = ref[from + i];
		for (size_t i = 0; i < len; i++)
			ref[to + i] = dst[i];
		memmove(src + to, src + from, len);
		KEXPECT_MEMEQ(src, ref, sizeof(src));
	}
}
