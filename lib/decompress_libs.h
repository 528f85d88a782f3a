#pragma once
// The few entry points of zlib, LZ4, LZO and liblzma that the decoders call,
// declared here with their binary interface so that no host header is
// needed, and the one way to call them.
//
// The libraries are user-space objects. In the image every call goes through
// decompress_lib_call(), which gives them what user-space code assumes: a
// 16-byte aligned stack, a stack-protector guard at %fs:0x28, usable SSE
// registers, and no interrupt that could overwrite the red zone below the
// stack pointer. On the host they are ordinary calls.
#include <korva/compiler.h>
#include <korva/kstd.h>
#include <korva/types.h>

// zlib 1.2.x/1.3.x
struct z_stream {
	const u8 *next_in;
	unsigned int avail_in;
	unsigned long total_in;
	u8 *next_out;
	unsigned int avail_out;
	unsigned long total_out;
	const char *msg;
	void *state;
	void *(*zalloc)(void *opaque, unsigned int items, unsigned int size);
	void (*zfree)(void *opaque, void *address);
	void *opaque;
	int data_type;
	unsigned long adler;
	unsigned long reserved;
};
static_assert(sizeof(z_stream) == 112);
static_assert(__builtin_offsetof(z_stream, next_out) == 24);
static_assert(__builtin_offsetof(z_stream, msg) == 48);
static_assert(__builtin_offsetof(z_stream, zalloc) == 64);
static_assert(__builtin_offsetof(z_stream, data_type) == 88);
static_assert(__builtin_offsetof(z_stream, adler) == 96);

constexpr int Z_OK = 0;
constexpr int Z_STREAM_END = 1;
constexpr int Z_MEM_ERROR = -4;
constexpr int Z_NO_FLUSH = 0;
// inflateInit2_ compares only the major digit of the version it is given.
constexpr const char ZLIB_VERSION[] = "1.2.13";

extern "C" {
int inflateInit2_(z_stream *strm, int window_bits, const char *version, int stream_size);
int inflate(z_stream *strm, int flush);
int inflateEnd(z_stream *strm);
unsigned long crc32(unsigned long crc, const u8 *buf, unsigned int len);

// LZ4 1.9
int LZ4_decompress_safe(const char *src, char *dst, int compressed_size, int dst_capacity);

// LZO 2.x; lzo_uint is unsigned long on LP64.
int lzo1x_decompress_safe(const u8 *src, unsigned long src_len, u8 *dst, unsigned long *dst_len,
			  void *wrkmem);
}
constexpr int LZO_E_OK = 0;

// liblzma 5.x
struct lzma_allocator {
	void *(*alloc)(void *opaque, size_t nmemb, size_t size);
	void (*free)(void *opaque, void *ptr);
	void *opaque;
};
static_assert(sizeof(lzma_allocator) == 24);

struct lzma_stream {
	const u8 *next_in;
	size_t avail_in;
	u64 total_in;
	u8 *next_out;
	size_t avail_out;
	u64 total_out;
	const lzma_allocator *allocator;
	void *internal;
	void *reserved_ptr[4];
	u64 seek_pos;
	u64 reserved_int2;
	size_t reserved_int3;
	size_t reserved_int4;
	int reserved_enum1;
	int reserved_enum2;
};
static_assert(sizeof(lzma_stream) == 136);
static_assert(__builtin_offsetof(lzma_stream, next_out) == 24);
static_assert(__builtin_offsetof(lzma_stream, allocator) == 48);
static_assert(__builtin_offsetof(lzma_stream, internal) == 56);

enum lzma_ret : int {
	LZMA_OK = 0,
	LZMA_STREAM_END = 1,
	LZMA_NO_CHECK = 2,
	LZMA_UNSUPPORTED_CHECK = 3,
	LZMA_GET_CHECK = 4,
	LZMA_MEM_ERROR = 5,
	LZMA_MEMLIMIT_ERROR = 6,
	LZMA_FORMAT_ERROR = 7,
	LZMA_OPTIONS_ERROR = 8,
	LZMA_DATA_ERROR = 9,
	LZMA_BUF_ERROR = 10,
	LZMA_PROG_ERROR = 11,
};
enum lzma_action : int { LZMA_RUN = 0, LZMA_FINISH = 3 };

extern "C" {
lzma_ret lzma_stream_decoder(lzma_stream *strm, u64 memlimit, u32 flags);
lzma_ret lzma_code(lzma_stream *strm, lzma_action action);
void lzma_end(lzma_stream *strm);
}

// Allocation hooks handed to zlib (zalloc/zfree) and liblzma
// (lzma_allocator); memory comes from kvmalloc.
void *decompress_zalloc(void *opaque, unsigned int items, unsigned int size);
void decompress_zfree(void *opaque, void *address);
extern const lzma_allocator decompress_lzma_allocator;

#ifdef KORVA_HOST
template <typename R, typename... P, typename... A> inline R decompress_lib_call(R (*fn)(P...), A... args)
{
	return fn(args...);
}
#else
// Calls fn(a1..a5) under the conditions described at the top.
long decompress_lib_call_raw(const void *fn, unsigned long a1, unsigned long a2, unsigned long a3,
			     unsigned long a4, unsigned long a5);

template <typename T> inline unsigned long decompress_lib_arg(T v)
{
	static_assert(kstd::is_integral_v<T> || kstd::is_pointer_v<T> || kstd::is_enum_v<T>,
		      "only integer and pointer arguments pass through the trampoline");
	if constexpr (kstd::is_pointer_v<T>)
		return reinterpret_cast<unsigned long>(v);
	else
		return static_cast<unsigned long>(v);
}

template <typename R, typename... P, typename... A> inline R decompress_lib_call(R (*fn)(P...), A... args)
{
	static_assert(sizeof...(P) == sizeof...(A) && sizeof...(P) <= 5);
	unsigned long a[5] = {decompress_lib_arg(static_cast<P>(args))...};
	long r = decompress_lib_call_raw(reinterpret_cast<const void *>(fn), a[0], a[1], a[2], a[3], a[4]);
	if constexpr (kstd::is_same_v<R, void>)
		return;
	else
		return static_cast<R>(r);
}
#endif

// While alive inside a library call-back, lets the kernel run as usual
// (interrupts as they were before the call).
struct decompress_lib_callback_scope {
#ifdef KORVA_HOST
	decompress_lib_callback_scope() {}
#else
	decompress_lib_callback_scope();
	~decompress_lib_callback_scope();
	decompress_lib_callback_scope(const decompress_lib_callback_scope &) = delete;
	decompress_lib_callback_scope &operator=(const decompress_lib_callback_scope &) = delete;

private:
	unsigned long flags;
#endif
};
