#pragma once
// Internals of the printf engine shared by its conversion files.
#include <korva/types.h>

enum format_type : u8 {
	FORMAT_TYPE_NONE,
	FORMAT_TYPE_WIDTH,
	FORMAT_TYPE_PRECISION,
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF,
};

enum : u8 {
	SIGN = 0x01,
	LEFT = 0x02,
	PLUS = 0x04,
	SPACE = 0x08,
	ZEROPAD = 0x10,
	SMALL = 0x20,
	SPECIAL = 0x40,
};

struct printf_spec {
	unsigned int type : 8;
	signed int field_width : 24;
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;
} __attribute__((packed));
static_assert(sizeof(printf_spec) == 8, "printf_spec is passed in one register");

constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

extern const printf_spec default_str_spec;
extern const printf_spec default_dec_spec;
extern const printf_spec default_flag_spec;

int format_decode(const char *fmt, printf_spec *spec);
char *number(char *buf, char *end, unsigned long long num, printf_spec spec);
char *string(char *buf, char *end, const char *s, printf_spec spec);
char *widen_string(char *buf, int n, char *end, printf_spec spec);
void set_field_width(printf_spec *spec, int width);
void set_precision(printf_spec *spec, int prec);
int skip_atoi(const char **s);
char *put_dec(char *buf, unsigned long long n);
char *put_dec_trunc8(char *buf, unsigned r);
char *put_dec_full8(char *buf, unsigned r);
// %p and its extensions; fmt points at the characters after 'p'.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, printf_spec spec);

// The one formatting loop, shared by vsnprintf and bstr_printf. Source
// supplies the arguments in format order:
//   int next_int();                      a '*' width or precision
//   char next_char();                    %c
//   char *str(char *buf, char *end, printf_spec spec);             %s
//   char *ptr(const char *fmt, char *buf, char *end, printf_spec spec);  %p
//   unsigned long long next_num(printf_spec spec);  an integer, extended to 64 bits
template <typename Source> int format_loop(char *buf, size_t size, const char *fmt, Source &src)
{
	char *str = buf, *end = buf + size;
	printf_spec spec = {};

	if (end < buf) {
		end = reinterpret_cast<char *>(-1UL);
		size = end - buf;
	}

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);
		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE: {
			int copy = read;
			if (str < end) {
				if (copy > end - str)
					copy = static_cast<int>(end - str);
				__builtin_memcpy(str, old_fmt, copy);
			}
			str += read;
			break;
		}
		case FORMAT_TYPE_WIDTH:
			set_field_width(&spec, src.next_int());
			break;
		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, src.next_int());
			break;
		case FORMAT_TYPE_CHAR: {
			if (!(spec.flags & LEFT)) {
				while (--spec.field_width > 0) {
					if (str < end)
						*str = ' ';
					++str;
				}
			}
			char c = src.next_char();
			if (str < end)
				*str = c;
			++str;
			while (--spec.field_width > 0) {
				if (str < end)
					*str = ' ';
				++str;
			}
			break;
		}
		case FORMAT_TYPE_STR:
			str = src.str(str, end, spec);
			break;
		case FORMAT_TYPE_PTR:
			str = src.ptr(fmt, str, end, spec);
			// Every alphanumeric after 'p' belongs to the conversion,
			// used or not.
			while ((*fmt >= '0' && *fmt <= '9') || ((*fmt | 0x20) >= 'a' && (*fmt | 0x20) <= 'z'))
				fmt++;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
			if (str < end)
				*str = '%';
			++str;
			break;
		case FORMAT_TYPE_INVALID:
			goto out;
		default:
			str = number(str, end, src.next_num(spec), spec);
		}
	}
out:
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return static_cast<int>(str - buf);
}
