// "xx:xx:xx:xx:xx:xx" to six bytes; only the colon separates, and text after
// the 17th character is not looked at.
#include <korva/ctype.h>
#include <korva/hexdump.h>
#include <korva/net_utils.h>
#include <korva/string.h>

bool mac_pton(const char *s, u8 *mac)
{
	if (strnlen(s, 3 * ETH_ALEN - 1) < 3 * ETH_ALEN - 1)
		return false;
	for (int i = 0; i < ETH_ALEN; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
			return false;
	}
	for (int i = 0; i < ETH_ALEN; i++)
		mac[i] = static_cast<u8>((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
	return true;
}
