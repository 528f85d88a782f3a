// Shell-style glob matching without recursion: only the last "*" needs to be
// remembered, because a later "*" can absorb anything an earlier one could.
#include <korva/glob.h>

bool glob_match(const char *pat, const char *str)
{
	const char *back_pat = nullptr, *back_str = nullptr;

	for (;;) {
		unsigned char c = *str++;
		unsigned char d = *pat++;

		switch (d) {
		case '?':
			if (c == '\0')
				return false;
			break;
		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = --str;
			break;
		case '[': {
			// The end of the string matches no class, not even a
			// negated one.
			if (c == '\0')
				return false;
			bool match = false, inverted = (*pat == '!');
			const char *cls = pat + inverted;
			unsigned char a = *cls++;

			// A "]" right after "[" or "!" is a member; a "-" at
			// either end is a member.
			do {
				unsigned char b = a;
				if (a == '\0')
					goto literal;
				if (cls[0] == '-' && cls[1] != ']') {
					b = cls[1];
					if (b == '\0')
						goto literal;
					cls += 2;
				}
				match |= (a <= c && c <= b);
			} while ((a = *cls++) != ']');

			if (match == inverted)
				goto backtrack;
			pat = cls;
			break;
		}
		case '\\':
			d = *pat++;
			[[fallthrough]];
		default:
		literal:
			if (c == d) {
				if (d == '\0')
					return true;
				break;
			}
		backtrack:
			if (c == '\0' || !back_pat)
				return false;
			pat = back_pat;
			str = ++back_str;
			break;
		}
	}
}
