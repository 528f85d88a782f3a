// The %p conversions.
#include <korva/blkdev.h>
#include <korva/clk.h>
#include <korva/dcache.h>
#include <korva/flag_names.h>
#include <korva/gfp.h>
#include <korva/inet_addr.h>
#include <korva/ioport.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/sprintf.h>
#include <korva/string.h>

#include "format_check.h"

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {
char buf[256];

// Above the kernel image: no symbol covers it.
void *const kaddr = reinterpret_cast<void *>(0xffffffffa1234560ul);
} // namespace

KTEST(vsprintf_ptr, raw_and_null)
{
	CHECK_FMT("ffffffffa1234560", "%px", kaddr);
	CHECK_FMT("0000000000000000", "%px", static_cast<void *>(nullptr));
	CHECK_FMT("    12", "%6px", reinterpret_cast<void *>(0x12));
	CHECK_FMT("000012", "%06px", reinterpret_cast<void *>(0x12));
	CHECK_FMT("          (null)", "%p", static_cast<void *>(nullptr));
	CHECK_FMT("          (null)", "%pS", static_cast<void *>(nullptr));
	CHECK_FMT("(null)  |", "%-8pM|", static_cast<void *>(nullptr));
	CHECK_FMT("0xffffffffa1234560", "%pS", kaddr);
	CHECK_FMT("0xffffffffa1234560", "%ps", kaddr);
	CHECK_FMT("0xffffffffa1234560", "%pB", kaddr);
	u64 phys = 0x12345678;
	CHECK_FMT("0x0000000012345678", "%pa", &phys);
	CHECK_FMT("0x0000000012345678", "%pad", &phys);
	CHECK_FMT("0x0000000012345678", "%pNF", &phys);
	CHECK_FMT("0xffffffffa1234560", "%pN", kaddr);
	CHECK_FMT("(!OF)", "%pOF", kaddr);
}

KTEST(vsprintf_ptr, hashing)
{
	int saved = debug_boot_weak_hash;
	debug_boot_weak_hash = 0;
	// Before the key is filled a placeholder stands in, whatever the width.
	if (snprintf(buf, sizeof(buf), "%p", kaddr) && buf[0] == '(') {
		CHECK_FMT("(____ptrval____)", "%p", kaddr);
		CHECK_FMT("(____ptrval____)", "%40p", kaddr);
		CHECK_FMT("ffffffffa1234560", "%px", kaddr);
		KEXPECT_EQ(initialize_ptr_random(), 0);
	}
	char first[32], second[32], other[32];
	snprintf(first, sizeof(first), "%p", kaddr);
	snprintf(second, sizeof(second), "%p", kaddr);
	snprintf(other, sizeof(other), "%p", reinterpret_cast<char *>(kaddr) + 8);
	KEXPECT_EQ(strlen(first), 16u);
	KEXPECT_TRUE(!memcmp(first, "00000000", 8));
	KEXPECT_STREQ(first, second);
	KEXPECT_FALSE(!strcmp(first, other));
	// Unknown letters hash too and are swallowed, as are I/O without a family.
	CHECK_FMT(first, "%pZ", kaddr);
	CHECK_FMT(first, "%pIx", kaddr);
	CHECK_FMT(first, "%pO", kaddr);
	CHECK_FMT(first, "%pZZZ9", kaddr);

	int saved_restrict = kptr_restrict;
	kptr_restrict = 0;
	CHECK_FMT(first, "%pK", kaddr);
	kptr_restrict = 2;
	CHECK_FMT("0000000000000000", "%pK", kaddr);
	kptr_restrict = 1;
	CHECK_FMT("ffffffffa1234560", "%pK", kaddr);
	kptr_restrict = saved_restrict;

	debug_boot_weak_hash = 1;
	unsigned long weak = (0xffffffffa1234560ul * 0x61c8864680b583ebull) >> 32;
	char want[32];
	snprintf(want, sizeof(want), "%016lx", weak);
	CHECK_FMT(want, "%p", kaddr);
	debug_boot_weak_hash = saved;
}

KTEST(vsprintf_ptr, hex_and_escape)
{
	static const u8 b[70] = {0x00, 0x1f, 0xa0, 0xff, 0x42};
	CHECK_FMT("00", "%ph", b);
	CHECK_FMT("00 1f a0", "%3ph", b);
	CHECK_FMT("00:1f:a0", "%3phC", b);
	CHECK_FMT("00-1f-a0", "%3phD", b);
	CHECK_FMT("001fa0", "%3phN", b);
	CHECK_FMT("001fa0|", "%*phN|", 3, b);
	CHECK_FMT("", "%*ph", 0, b); // "%0ph" would be the zero flag
	CHECK_FMT("(null)", "%2ph", reinterpret_cast<void *>(16));
	snprintf(buf, sizeof(buf), "%*phN", 100, b);
	KEXPECT_EQ(strlen(buf), 128u); // at most 64 bytes

	static const char raw[] = "a\tb\\\x01\xff";
	CHECK_FMT("a\\tb\\\\001\xff", "%*pE", 6, raw); // printable "\\" stays
	CHECK_FMT("\\141\\t\\142\\\\\\001\\377", "%*pEa", 6, raw);
	CHECK_FMT("\\x61\\x09\\x62\\x5c\\x01\\xff", "%*pEh", 6, raw);
	CHECK_FMT("a", "%pE", raw);
	CHECK_FMT("", "%*pE", 0, raw);
	CHECK_FMT("a\\tb\\\x01\xff", "%*pEs", 6, raw);
	CHECK_FMT("(null)", "%*pE", 3, reinterpret_cast<void *>(8));
	// A short buffer keeps the count of the whole escaped text.
	char small[4];
	KEXPECT_EQ(snprintf(small, sizeof(small), "%*pEa", 6, raw), 20);
	KEXPECT_STREQ(small, "\\14");
}

KTEST(vsprintf_ptr, uuid_and_hwaddr)
{
	static const u8 u[16] = {0xc3, 0x3f, 0x49, 0x95, 0x37, 0x01, 0x45, 0x0e,
				 0x9f, 0xbf, 0x20, 0x6a, 0x2e, 0x98, 0xe5, 0x76};
	CHECK_FMT("c33f4995-3701-450e-9fbf-206a2e98e576", "%pU", u);
	CHECK_FMT("c33f4995-3701-450e-9fbf-206a2e98e576", "%pUb", u);
	CHECK_FMT("C33F4995-3701-450E-9FBF-206A2E98E576", "%pUB", u);
	CHECK_FMT("95493fc3-0137-0e45-9fbf-206a2e98e576", "%pUl", u);
	CHECK_FMT("95493FC3-0137-0E45-9FBF-206A2E98E576", "%pUL", u);

	static const u8 mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xfe};
	CHECK_FMT("00:1a:2b:3c:4d:fe", "%pM", mac);
	CHECK_FMT("00-1a-2b-3c-4d-fe", "%pMF", mac);
	CHECK_FMT("fe:4d:3c:2b:1a:00", "%pMR", mac);
	CHECK_FMT("001a2b3c4dfe", "%pm", mac);
	CHECK_FMT("fe4d3c2b1a00", "%pmR", mac);
	CHECK_FMT("   00:1a:2b:3c:4d:fe", "%20pM", mac);
}

KTEST(vsprintf_ptr, ip_addresses)
{
	static const u8 v4[4] = {192, 168, 0, 7};
	CHECK_FMT("192.168.0.7", "%pI4", v4);
	CHECK_FMT("192.168.000.007", "%pi4", v4);
	CHECK_FMT("7.0.168.192", "%pI4h", v4);
	CHECK_FMT("7.0.168.192", "%pI4l", v4);
	CHECK_FMT("192.168.0.7", "%pI4n", v4);
	CHECK_FMT("192.168.0.7", "%pI4b", v4);

	static const struct {
		u8 a[16];
		const char *full, *compressed;
	} v6[] = {
		{{}, "0000:0000:0000:0000:0000:0000:0000:0000", "::"},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
		 "0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
		{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
		 "2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
		{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0},
		 "2001:0db8:0000:0001:0001:0001:0001:0000", "2001:db8:0:1:1:1:1:0"},
		{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		 "fe80:0000:0000:0000:0000:0000:0000:0000", "fe80::"},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3},
		 "0000:0000:0000:0000:0000:ffff:0a01:0203", "::ffff:10.1.2.3"},
		{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x5e, 0xfe, 10, 1, 2, 3},
		 "fe80:0000:0000:0000:0200:5efe:0a01:0203", "fe80::200:5efe:10.1.2.3"},
	};
	for (const auto &c : v6) {
		KTEST_INFO("%s\n", c.full);
		CHECK_FMT(c.full, "%pI6", c.a);
		CHECK_FMT(c.compressed, "%pI6c", c.a);
	}
	CHECK_FMT("20010db8000000000001000000000001", "%pi6", v6[2].a);

	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(8080);
	memcpy(&sin.sin_addr, v4, 4);
	CHECK_FMT("192.168.0.7", "%pIS", &sin);
	CHECK_FMT("192.168.0.7:8080", "%pISp", &sin);
	CHECK_FMT("192.168.000.007:8080", "%piSp", &sin);
	CHECK_FMT("7.0.168.192", "%pISh", &sin);

	sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(443);
	sin6.sin6_flowinfo = htonl(0xf0012345);
	sin6.sin6_scope_id = 3;
	memcpy(&sin6.sin6_addr, v6[2].a, 16);
	CHECK_FMT("2001:0db8:0000:0000:0001:0000:0000:0001", "%pIS", &sin6);
	CHECK_FMT("2001:db8::1:0:0:1", "%pISc", &sin6);
	CHECK_FMT("[2001:db8::1:0:0:1]:443", "%pISpc", &sin6);
	CHECK_FMT("[2001:db8::1:0:0:1]:443/74565%3", "%pISpfsc", &sin6);
	CHECK_FMT("[20010db8000000000001000000000001]:443", "%piSp", &sin6);
	// A field width applies to the numbers as well; the text stays bounded.
	snprintf(buf, sizeof(buf), "%100pISpfsc", &sin6);
	KEXPECT_EQ(strlen(buf), 100u);

	sockaddr bad = {};
	bad.sa_family = 1;
	CHECK_FMT("(invalid address)", "%pIS", &bad);
}

KTEST(vsprintf_ptr, bitmaps)
{
	unsigned long bits[2] = {0x00000000deadbeeful | (0xabul << 32), 0x1};
	CHECK_FMT("ab,deadbeef", "%*pb", 40, bits);
	CHECK_FMT("1,000000ab,deadbeef", "%*pb", 65, bits);
	CHECK_FMT("f", "%*pb", 4, bits);
	CHECK_FMT("", "%*pb", 0, bits);
	unsigned long list[2] = {0x0000000000000f0dul, 0x1ul | (1ul << 5)};
	CHECK_FMT("0,2-3,8-11,64,69", "%*pbl", 128, list);
	CHECK_FMT("0,2-3,8-9", "%*pbl", 10, list);
	unsigned long none[1] = {0};
	CHECK_FMT("", "%*pbl", 64, none);
	unsigned long all[1] = {~0ul};
	CHECK_FMT("0-63", "%*pbl", 64, all);
}

KTEST(vsprintf_ptr, flags_and_va)
{
	unsigned long page = (1ul << 0) | (1ul << 4) | (1ul << 30);
	CHECK_FMT("locked|dirty", "%pGp", &page); // bits above the flags are ignored
	page = (1ul << 3) | (1ul << 22);
	CHECK_FMT("uptodate|hwpoison", "%pGp", &page);
	page = 0;
	CHECK_FMT("", "%pGp", &page);
	unsigned long vma = 0x3 | 0x100;
	CHECK_FMT("read|write|growsdown", "%pGv", &vma);
	gfp_t gfp = GFP_KERNEL | __GFP_ZERO;
	CHECK_FMT("GFP_KERNEL|__GFP_ZERO", "%pGg", &gfp);
	CHECK_FMT("", "%pGq", &gfp);

	struct {
		int dummy;
		va_format v;
	} holder;
	auto nested = [&](const char *fmt, ...) {
		va_list ap;
		va_start(ap, fmt);
		holder.v.fmt = fmt;
		holder.v.va = &ap;
		int n = snprintf(buf, 12, "<%pV>", &holder.v);
		va_end(ap);
		return n;
	};
	KEXPECT_EQ(nested("%d-%s", 42, "xyz"), 8);
	KEXPECT_STREQ(buf, "<42-xyz>");
	KEXPECT_EQ(nested("%s", "0123456789abcdef"), 18);
	KEXPECT_STREQ(buf, "<0123456789");
}

KTEST(vsprintf_ptr, objects)
{
	resource r = {};
	r.start = 0x3f8;
	r.end = 0x3ff;
	r.flags = IORESOURCE_IO;
	CHECK_FMT("[io  0x03f8-0x03ff]", "%pR", &r);
	CHECK_FMT("[io  0x03f8-0x03ff flags 0x100]", "%pr", &r);
	r.start = r.end = 0xfed00000;
	r.flags = IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW |
		  IORESOURCE_DISABLED;
	CHECK_FMT("[mem 0xfed00000 64bit pref window disabled]", "%pR", &r);
	r.start = 0;
	r.end = 0xfff;
	r.flags = IORESOURCE_MEM | IORESOURCE_UNSET;
	CHECK_FMT("[mem size 0x00001000]", "%pR", &r);
	CHECK_FMT("[mem 0x00000000-0x00000fff flags 0x20000200]", "%pr", &r);
	r.start = r.end = 9;
	r.flags = IORESOURCE_IRQ;
	CHECK_FMT("[irq 9]", "%pR", &r);
	r.start = 0;
	r.end = 0xff;
	r.flags = IORESOURCE_BUS;
	CHECK_FMT("[bus 00-ff]", "%pR", &r);
	r.flags = 0;
	CHECK_FMT("[??? 0x00000000-0x000000ff flags 0x0]", "%pR", &r);
	r.start = 0;
	r.end = ~0ull;
	r.flags = IORESOURCE_IRQ | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW |
		  IORESOURCE_DISABLED;
	CHECK_FMT("[irq 0-18446744073709551615 64bit pref window disabled]", "%pR", &r);
	CHECK_FMT("    [irq 9]", "%11pR", (r.start = r.end = 9, r.flags = IORESOURCE_IRQ, &r));

	dentry root, usr, lib, so;
	root = {&root, {0, 1, "/"}};
	usr = {&root, {0, 3, "usr"}};
	lib = {&usr, {0, 3, "lib"}};
	so = {&lib, {0, 5, "a.so"}};
	CHECK_FMT("a.so", "%pd", &so);
	CHECK_FMT("lib/a.so", "%pd2", &so);
	CHECK_FMT("usr/lib/a.so", "%pd3", &so);
	CHECK_FMT("/usr/lib/a.so", "%pd4", &so);
	CHECK_FMT("/usr", "%pd4", &usr);
	CHECK_FMT("/", "%pd", &root);
	CHECK_FMT("/", "%pd3", &root);
	CHECK_FMT("usr/l", "%.5pd3", &so);
	CHECK_FMT("  lib/a.so", "%10pd2", &so);
	file f = {};
	f.f_path.dentry = &so;
	CHECK_FMT("lib/a.so", "%pD2", &f);

	gendisk sda = {"sda"}, nvme = {"nvme0n1"};
	hd_struct whole = {0}, part = {2};
	block_device b1 = {&sda, &whole}, b2 = {&sda, &part}, b3 = {&nvme, &part};
	CHECK_FMT("sda", "%pg", &b1);
	CHECK_FMT("sda2", "%pg", &b2);
	CHECK_FMT("nvme0n1p2", "%pg", &b3);

	clk c = {"osc24m"};
	CHECK_FMT("osc24m", "%pC", &c);
	CHECK_FMT("osc24m", "%pCn", &c);
}
