// Binary printf: the hot half only copies arguments into an array of 32-bit
// words, the cold half formats them later from the same format string.
// Pointer conversions that read the object they point to are rendered at
// packing time, since the object may be gone when the record is read.
#include "vsprintf.h"

#include <korva/bug.h>
#include <korva/ctype.h>
#include <korva/kernel.h>
#include <korva/sprintf.h>
#include <korva/string.h>

// Conversions whose pointer is kept as a value: they print the address
// itself or look up a symbol for it, never read the object.
static bool ptr_saved_as_value(const char *fmt)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'F':
	case 'f':
	case 'x':
	case 'K':
		return true;
	default:
		return !isalnum(*fmt);
	}
}

namespace {
// Packing cursor: position only ever grows; bytes are stored only when they
// end inside the array.
struct bin_packer {
	char *base;
	size_t size;
	size_t pos;

	void align(size_t a) { pos = ALIGN_UP(pos, a); }
	void put(const void *src, size_t n, size_t a)
	{
		align(a);
		if (pos + n <= size)
			memcpy(base + pos, src, n);
		pos += n;
	}
};
} // namespace

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	static char no_array[1];
	printf_spec spec = {};
	bin_packer pk = {bin_buf ? reinterpret_cast<char *>(bin_buf) : no_array,
			 bin_buf ? size * sizeof(u32) : 0, 0};

	while (*fmt) {
		int read = format_decode(fmt, &spec);
		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
		case FORMAT_TYPE_PERCENT_CHAR:
			break;
		case FORMAT_TYPE_INVALID:
			goto out;
		case FORMAT_TYPE_WIDTH:
		case FORMAT_TYPE_PRECISION: {
			int width = va_arg(args, int);
			pk.put(&width, sizeof(width), sizeof(int));
			// %*ph and %*pb use the width while rendering now.
			if (*fmt == 'p')
				set_field_width(&spec, width);
			break;
		}
		case FORMAT_TYPE_CHAR: {
			char c = static_cast<char>(va_arg(args, int));
			pk.put(&c, 1, 1);
			break;
		}
		case FORMAT_TYPE_STR: {
			const char *s = va_arg(args, const char *);
			unsigned long v = reinterpret_cast<unsigned long>(s);
			if (v < 4096 || v >= -4096UL)
				s = "(null)";
			// Stored when the string and its NUL fit completely, so the
			// size this call reports is always enough for a second one.
			pk.put(s, strlen(s) + 1, 1);
			break;
		}
		case FORMAT_TYPE_PTR: {
			void *p = va_arg(args, void *);
			if (ptr_saved_as_value(fmt)) {
				u64 v = reinterpret_cast<unsigned long>(p);
				pk.put(&v, 8, sizeof(u32));
			} else {
				char *start = pk.base + kstd::min(pk.pos, pk.size);
				char *end = pk.base + pk.size;
				char *str = pointer(fmt, start, end, p, spec);
				pk.pos += str - start;
				// The NUL is counted like the text, so that an array of
				// the reported size holds both.
				if (pk.pos < pk.size)
					pk.base[pk.pos] = '\0';
				else if (pk.size)
					end[-1] = '\0';
				pk.pos++;
			}
			while (isalnum(*fmt))
				fmt++;
			break;
		}
		default: {
			u64 v;
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
				v = va_arg(args, long long);
				pk.put(&v, 8, sizeof(u32));
				break;
			case FORMAT_TYPE_ULONG:
			case FORMAT_TYPE_LONG:
				v = va_arg(args, unsigned long);
				pk.put(&v, 8, sizeof(u32));
				break;
			case FORMAT_TYPE_SIZE_T:
				v = va_arg(args, size_t);
				pk.put(&v, 8, sizeof(u32));
				break;
			case FORMAT_TYPE_PTRDIFF:
				v = va_arg(args, ptrdiff_t);
				pk.put(&v, 8, sizeof(u32));
				break;
			case FORMAT_TYPE_UBYTE:
			case FORMAT_TYPE_BYTE: {
				u8 b = static_cast<u8>(va_arg(args, int));
				pk.put(&b, 1, 1);
				break;
			}
			case FORMAT_TYPE_USHORT:
			case FORMAT_TYPE_SHORT: {
				u16 h = static_cast<u16>(va_arg(args, int));
				pk.put(&h, 2, 2);
				break;
			}
			default: {
				u32 w = va_arg(args, unsigned int);
				pk.put(&w, 4, 4);
			}
			}
		}
		}
	}
out:
	return static_cast<int>(ALIGN_UP(pk.pos, sizeof(u32)) / sizeof(u32));
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

namespace {
struct bin_reader {
	const char *args;

	template <typename T> T get()
	{
		T v;
		args = reinterpret_cast<const char *>(
			ALIGN_UP(reinterpret_cast<unsigned long>(args), sizeof(T) == 8 ? 4 : sizeof(T)));
		memcpy(&v, args, sizeof(T));
		args += sizeof(T);
		return v;
	}

	// The argument source of the shared formatting loop.
	int next_int() { return get<int>(); }
	char next_char() { return get<char>(); }
	char *str(char *buf, char *end, printf_spec spec)
	{
		const char *s = args;
		args += strlen(s) + 1;
		return string(buf, end, s, spec);
	}
	char *ptr(const char *fmt, char *buf, char *end, printf_spec spec)
	{
		if (ptr_saved_as_value(fmt))
			return pointer(fmt, buf, end, reinterpret_cast<void *>(get<u64>()), spec);
		// Rendered at packing time: copy what fits, count all, and
		// always move past the text.
		size_t len = strlen(args);
		if (buf < end)
			memcpy(buf, args, kstd::min(len, static_cast<size_t>(end - buf)));
		args += len + 1;
		return buf + len;
	}
	unsigned long long next_num(printf_spec spec)
	{
		switch (spec.type) {
		case FORMAT_TYPE_LONG_LONG:
		case FORMAT_TYPE_ULONG:
		case FORMAT_TYPE_LONG:
		case FORMAT_TYPE_SIZE_T:
		case FORMAT_TYPE_PTRDIFF: return get<u64>();
		case FORMAT_TYPE_UBYTE: return get<u8>();
		case FORMAT_TYPE_BYTE: return static_cast<s8>(get<u8>());
		case FORMAT_TYPE_USHORT: return get<u16>();
		case FORMAT_TYPE_SHORT: return static_cast<s16>(get<u16>());
		case FORMAT_TYPE_UINT: return get<u32>();
		default: return static_cast<s32>(get<u32>());
		}
	}
};
} // namespace

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	if (WARN_ONCE(size > static_cast<size_t>(INT_MAX), "bstr_printf: size %zu too large", size))
		return 0;
	bin_reader rd = {reinterpret_cast<const char *>(bin_buf)};
	return format_loop(buf, size, fmt, rd);
}
