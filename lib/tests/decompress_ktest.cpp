// The library-backed decoders in kernel context: their objects are user-space
// code, run through the glue that gives them an aligned stack, a guard word
// at %fs:0x28 and SSE. Each format decodes a blob built into the image.
#include "decompress_fixtures.h"
#include <asm/processor.h>
#include <korva/decompress/inflate.h>
#include <korva/decompress/unlz4.h>
#include <korva/decompress/unlzo.h>
#include <korva/decompress/unxz.h>
#include <korva/ktest.h>

namespace {
constexpr u32 MSR_FS_BASE = 0xc0000100;

unsigned long read_flags()
{
	unsigned long f;
	asm volatile("pushfq\n\tpopq %0" : "=r"(f));
	return f;
}
} // namespace

KTEST(decompress_kernel, library_formats_decode_at_start_up)
{
	struct {
		const char *label;
		fixture f;
		decompress_fn fn;
	} cases[] = {
		{"gzip", FX(fields_gz), gunzip},  {"xz crc64", FX(crc64_xz), unxz},
		{"xz sha256", FX(sha256_xz), unxz}, {"lzo", FX(plain_lzo), unlzo},
		{"lz4", FX(legacy_lz4), unlz4},
	};
	fixture payload = FX(payload_bin);
	u8 *out = static_cast<u8 *>(kmalloc(payload.size, GFP_KERNEL));
	KASSERT_TRUE(out != nullptr);
	// Something the glue must put back after every call.
	const u64 fs_marker = 0x1234000;
	wrmsr(MSR_FS_BASE, fs_marker);
	unsigned long flags = read_flags();
	for (auto &c : cases) {
		KTEST_INFO("%s\n", c.label);
		memset(out, 0, payload.size);
		u8 *in = fx::copy(c.f);
		fx::reset(1);
		s64 pos = 0;
		KEXPECT_EQ(c.fn(in, c.f.size, nullptr, nullptr, out, &pos, fx::record_error), 0);
		KEXPECT_STREQ(fx::first_error, "");
		KEXPECT_MEMEQ(out, payload.data, payload.size);
		KEXPECT_EQ(pos, static_cast<s64>(c.f.size));
		KEXPECT_EQ(rdmsr(MSR_FS_BASE), fs_marker);
		KEXPECT_EQ(read_flags(), flags);
		kfree(in);
	}
	wrmsr(MSR_FS_BASE, 0);
	kfree(out);
	fx::release();
}

// Multi-call mode: zlib keeps a window and liblzma a dictionary in memory
// from the allocation hooks, across many calls.
KTEST(decompress_kernel, library_formats_streamed)
{
	fixture payload = FX(payload_bin);
	KEXPECT_EQ(fx::run_stream(gunzip, FX(name_gz), 4096), 0);
	KEXPECT_TRUE(fx::output_is(payload));
	KEXPECT_EQ(fx::run_stream(unxz, FX(crc32_xz), 4096), 0);
	KEXPECT_TRUE(fx::output_is(payload));
	KEXPECT_EQ(fx::run_stream(unlzo, FX(old_lzo), 1 << 20), 0);
	KEXPECT_TRUE(fx::output_is(payload));
	fx::release();
}
