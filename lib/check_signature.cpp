// Compares a byte signature in device memory, one byte load at a time
// (device memory may not tolerate wider or merged accesses).
#include <asm/io.h>

int check_signature(const volatile void *io_addr, const unsigned char *signature, int length)
{
	const volatile u8 *p = static_cast<const volatile u8 *>(io_addr);
	while (length--) {
		if (*p++ != *signature++)
			return 0;
	}
	return 1;
}
