// Single-option searches of the raw command line, as small state machines
// that stop at the terminator or after COMMAND_LINE_SIZE characters.
#include <asm/bootparam.h>
#include <asm/cmdline.h>

static bool myisspace(unsigned char c) { return c <= ' '; }

int cmdline_find_option_bool(const char *cmdline, const char *option)
{
	if (!cmdline)
		return -1;
	enum { st_wordstart, st_wordcmp, st_wordskip } state = st_wordstart;
	const char *opptr = nullptr;
	int wstart = 0;
	int pos = 0;

	for (; pos < static_cast<int>(COMMAND_LINE_SIZE); pos++) {
		unsigned char c = static_cast<unsigned char>(cmdline[pos]);
		switch (state) {
		case st_wordstart:
			if (!c)
				return 0;
			if (myisspace(c))
				break;
			state = st_wordcmp;
			opptr = option;
			wstart = pos + 1;
			[[fallthrough]];
		case st_wordcmp:
			if (!*opptr) {
				if (!c || myisspace(c))
					return wstart;
				state = st_wordskip;
			} else if (!c) {
				return 0;
			} else if (c == static_cast<unsigned char>(*opptr++)) {
				break;
			} else {
				state = st_wordskip;
			}
			[[fallthrough]];
		case st_wordskip:
			if (!c)
				return 0;
			if (myisspace(c))
				state = st_wordstart;
			break;
		}
	}
	return 0;
}

int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize)
{
	if (!cmdline)
		return -1;
	enum { st_wordstart, st_wordcmp, st_wordskip, st_bufcpy } state = st_wordstart;
	const char *opptr = nullptr;
	char *bufptr = buffer;
	int len = -1;

	for (int pos = 0; pos < static_cast<int>(COMMAND_LINE_SIZE); pos++) {
		unsigned char c = static_cast<unsigned char>(cmdline[pos]);
		if (!c)
			break;
		switch (state) {
		case st_wordstart:
			if (myisspace(c))
				break;
			state = st_wordcmp;
			opptr = option;
			[[fallthrough]];
		case st_wordcmp:
			if (c == '=' && !*opptr) {
				// The last occurrence wins: the copy starts over.
				len = 0;
				bufptr = buffer;
				state = st_bufcpy;
				break;
			} else if (c == static_cast<unsigned char>(*opptr++)) {
				break;
			}
			state = st_wordskip;
			[[fallthrough]];
		case st_wordskip:
			if (myisspace(c))
				state = st_wordstart;
			break;
		case st_bufcpy:
			if (myisspace(c)) {
				state = st_wordstart;
			} else {
				if (++len < bufsize)
					*bufptr++ = static_cast<char>(c);
			}
			break;
		}
	}
	if (bufsize)
		*bufptr = '\0';
	return len;
}
