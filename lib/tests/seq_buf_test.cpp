// Sequence buffers: sticky overflow and the exact fit rules.
#include <korva/errno.h>
#include <korva/ktest.h>

#include "test_user.h"
#include <korva/seq_buf.h>
#include <korva/sprintf.h>
#include <korva/string.h>

KTEST(seq_buf, printf_and_puts)
{
	char mem[10];
	seq_buf s;
	seq_buf_init(&s, mem, sizeof(mem));
	KEXPECT_EQ(seq_buf_printf(&s, "%s", "123456789"), 0);
	KEXPECT_EQ(s.len, 9u);
	KEXPECT_EQ(mem[9], '\0');

	seq_buf_clear(&s);
	KEXPECT_EQ(seq_buf_printf(&s, "%d", 1234567890), -1);
	KEXPECT_EQ(s.len, 11u);
	KEXPECT_TRUE(seq_buf_has_overflowed(&s));
	KEXPECT_EQ(seq_buf_used(&s), 10u);
	KEXPECT_EQ(seq_buf_putc(&s, 'x'), -1);
	KEXPECT_EQ(seq_buf_puts(&s, ""), -1);
	KEXPECT_EQ(s.len, 11u);

	seq_buf_clear(&s);
	KEXPECT_EQ(seq_buf_puts(&s, "abcdefghi"), 0);
	KEXPECT_STREQ(mem, "abcdefghi");
	seq_buf_clear(&s);
	KEXPECT_EQ(seq_buf_puts(&s, "abcdefghij"), -1);

	seq_buf_clear(&s);
	KEXPECT_EQ(seq_buf_putmem(&s, "0123456789", 10), 0);
	KEXPECT_EQ(s.len, 10u);
	KEXPECT_EQ(seq_buf_putc(&s, 'x'), -1);

	u32 bin[8];
	seq_buf_clear(&s);
	bprintf(bin, 8, "%d-%s", 42, "ab");
	KEXPECT_EQ(seq_buf_bprintf(&s, "%d-%s", bin), 0);
	KEXPECT_EQ(seq_buf_bprintf(&s, "%d-%s", bin), -1);
	KEXPECT_MEMEQ(mem, "42-ab", 5);
}

KTEST(seq_buf, putmem_hex)
{
	char mem[64];
	seq_buf s;
	seq_buf_init(&s, mem, sizeof(mem));
	static const u8 b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	KEXPECT_EQ(seq_buf_putmem_hex(&s, b, 3), 0);
	KEXPECT_EQ(s.len, 7u);
	KEXPECT_MEMEQ(mem, "030201 ", 7);
	seq_buf_clear(&s);
	KEXPECT_EQ(seq_buf_putmem_hex(&s, b, 10), 0);
	KEXPECT_EQ(s.len, 22u);
	KEXPECT_MEMEQ(mem, "0807060504030201 0a09 ", 22);

	seq_buf small;
	seq_buf_init(&small, mem, 20);
	KEXPECT_EQ(seq_buf_putmem_hex(&small, b, 10), -1);
	KEXPECT_TRUE(seq_buf_has_overflowed(&small));
}

KTEST(seq_buf, to_user)
{
	kernel_as_user guard;
	char mem[16], user[16];
	seq_buf s;
	seq_buf_init(&s, mem, sizeof(mem));
	seq_buf_puts(&s, "abcdef");
	KEXPECT_EQ(seq_buf_to_user(&s, as_user(user), 0), 0);
	KEXPECT_EQ(seq_buf_to_user(&s, as_user(user), 4), 4);
	KEXPECT_MEMEQ(user, "abcd", 4);
	KEXPECT_EQ(seq_buf_to_user(&s, as_user(user), 10), 2);
	KEXPECT_MEMEQ(user, "ef", 2);
	KEXPECT_EQ(seq_buf_to_user(&s, as_user(user), 10), -EBUSY);
	KEXPECT_EQ(seq_buf_to_user(&s, as_user(user), 10), -EBUSY);
	seq_buf_puts(&s, "g");
	KEXPECT_EQ(seq_buf_to_user(&s, user_ptr<char>(), 10), -EFAULT);
	KEXPECT_EQ(seq_buf_to_user(&s, as_user(user), 10), 1);
}
