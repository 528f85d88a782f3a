// UUIDs, UCS-2 strings, BCD, hardware addresses and rate limits.
#include <korva/bcd.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/net_utils.h>
#include <korva/ratelimit.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/ucs2_string.h>
#include <korva/uuid.h>

#include "log_capture.h"

KTEST(encodings, uuid_parse)
{
	static const char text[] = "c33f4995-3701-450e-9fbf-206a2e98e576";
	static const u8 be[16] = {0xc3, 0x3f, 0x49, 0x95, 0x37, 0x01, 0x45, 0x0e,
				  0x9f, 0xbf, 0x20, 0x6a, 0x2e, 0x98, 0xe5, 0x76};
	static const u8 le[16] = {0x95, 0x49, 0x3f, 0xc3, 0x01, 0x37, 0x0e, 0x45,
				  0x9f, 0xbf, 0x20, 0x6a, 0x2e, 0x98, 0xe5, 0x76};
	uuid_t u;
	guid_t g;
	KEXPECT_EQ(uuid_parse(text, &u), 0);
	KEXPECT_MEMEQ(u.b, be, 16);
	KEXPECT_EQ(guid_parse(text, &g), 0);
	KEXPECT_MEMEQ(g.b, le, 16);

	KEXPECT_TRUE(uuid_is_valid("C33F4995-3701-450E-9FBF-206A2E98E576"));
	KEXPECT_TRUE(uuid_is_valid("c33f4995-3701-450e-9fbf-206a2e98e576 and more"));
	KEXPECT_FALSE(uuid_is_valid("c33f499-53701-450e-9fbf-206a2e98e576"));
	KEXPECT_FALSE(uuid_is_valid("c33f4995-3701-450e-9fbf-206a2e98e57"));
	KEXPECT_FALSE(uuid_is_valid("g33f4995-3701-450e-9fbf-206a2e98e576"));
	uuid_t keep = u;
	KEXPECT_EQ(uuid_parse("c33f4995x3701-450e-9fbf-206a2e98e576", &u), -EINVAL);
	KEXPECT_TRUE(uuid_equal(&u, &keep));
	KEXPECT_TRUE(uuid_is_null(&uuid_null));
}

KTEST(encodings, uuid_generate)
{
	for (int i = 0; i < 16; i++) {
		u8 r[16];
		generate_random_uuid(r);
		KEXPECT_EQ(r[6] >> 4, 4);
		KEXPECT_EQ(r[8] >> 6, 2);
		uuid_t u;
		uuid_gen(&u);
		KEXPECT_EQ(u.b[6] >> 4, 4);
		KEXPECT_EQ(u.b[8] >> 6, 2);
		guid_t g;
		guid_gen(&g);
		KEXPECT_EQ(g.b[7] >> 4, 4);
		KEXPECT_EQ(g.b[8] >> 6, 2);
	}
}

KTEST(encodings, ucs2)
{
	static const ucs2_char_t s[] = {'a', 0x20ac, 0x7ff, 0};
	KEXPECT_EQ(ucs2_strlen(s), 3ul);
	KEXPECT_EQ(ucs2_strnlen(s, 2), 2ul);
	KEXPECT_EQ(ucs2_strsize(s, 100), 6ul);
	KEXPECT_EQ(ucs2_strsize(s, 5), 4ul);
	KEXPECT_EQ(ucs2_utf8size(s), 6ul);

	static const ucs2_char_t t[] = {'a', 0x20ac, 0x800, 0};
	KEXPECT_EQ(ucs2_strncmp(s, t, 2), 0);
	KEXPECT_EQ(ucs2_strncmp(s, t, 3), -1);
	KEXPECT_EQ(ucs2_strncmp(t, s, 3), 1);
	static const ucs2_char_t e1[] = {'x', 0, 'a'}, e2[] = {'x', 0, 'b'};
	KEXPECT_EQ(ucs2_strncmp(e1, e2, 3), 0);

	u8 out[8];
	memset(out, 0xee, sizeof(out));
	static const ucs2_char_t euro[] = {0x41, 0x20ac, 0};
	KEXPECT_EQ(ucs2_as_utf8(out, euro, 3), 1ul);
	KEXPECT_EQ(out[0], 0x41);
	KEXPECT_EQ(out[1], 0);
	KEXPECT_EQ(out[2], 0xee);
	memset(out, 0xee, sizeof(out));
	KEXPECT_EQ(ucs2_as_utf8(out, euro, 4), 4ul); // exactly full: no terminator
	static const u8 want[] = {0x41, 0xe2, 0x82, 0xac, 0xee};
	KEXPECT_MEMEQ(out, want, 5);
	static const ucs2_char_t two[] = {0xe9, 0};
	KEXPECT_EQ(ucs2_as_utf8(out, two, 8), 2ul);
	KEXPECT_EQ(out[0], 0xc3);
	KEXPECT_EQ(out[1], 0xa9);
	KEXPECT_EQ(out[2], 0);
}

KTEST(encodings, bcd_and_mac)
{
	KEXPECT_EQ(_bcd2bin(0x59), 59u);
	KEXPECT_EQ(_bin2bcd(59), 0x59);
	KEXPECT_EQ(_bcd2bin(0x00), 0u);
	KEXPECT_EQ(_bin2bcd(99), 0x99);

	u8 mac[6] = {};
	KEXPECT_TRUE(mac_pton("00:1a:2B:3c:4d:ff", mac));
	static const u8 want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xff};
	KEXPECT_MEMEQ(mac, want, 6);
	KEXPECT_TRUE(mac_pton("00:1a:2b:3c:4d:5eXYZ", mac));
	KEXPECT_FALSE(mac_pton("00-1a-2b-3c-4d-5e", mac));
	KEXPECT_FALSE(mac_pton("00:1a:2b:3c:4d:5", mac));
	KEXPECT_FALSE(mac_pton("00:1a:2b:3c:4d:5g", mac));
	KEXPECT_MEMEQ(mac, want + 0, 5);
}

KTEST(encodings, ratelimit)
{
	// The case moves jiffies itself: the tick must not move it meanwhile,
	// and gets it back as it was.
	unsigned long irqflags;
	local_irq_save(irqflags);
	unsigned long saved_jiffies = jiffies;
	ratelimit_state rs = RATELIMIT_STATE_INIT(5 * HZ, 10);
	jiffies = 1000;
	int allowed = 0;
	for (int i = 0; i < 15; i++)
		allowed += ___ratelimit(&rs, "test");
	KEXPECT_EQ(allowed, 10);
	KEXPECT_EQ(rs.missed, 5);
	jiffies += 5 * HZ; // not yet elapsed: begin + interval is not before now
	KEXPECT_EQ(___ratelimit(&rs, "test"), 0);
	KEXPECT_EQ(rs.missed, 6);
	jiffies += 1;
	static log_capture cap;
	// The report reaches the console only where it may print.
	local_irq_restore(irqflags);
	cap.start();
	KEXPECT_EQ(___ratelimit(&rs, "test"), 1);
	cap.stop();
	local_irq_save(irqflags);
	KEXPECT_TRUE(cap.has("test: 6 callbacks suppressed\n"));
	KEXPECT_EQ(rs.missed, 0);
	KEXPECT_EQ(rs.printed, 1);

	// Burst 0 refuses everything but still reports at interval changes.
	ratelimit_state none = RATELIMIT_STATE_INIT(HZ, 0);
	KEXPECT_EQ(___ratelimit(&none, "none"), 0);
	KEXPECT_EQ(___ratelimit(&none, "none"), 0);
	jiffies += HZ + 1;
	KEXPECT_EQ(___ratelimit(&none, "none"), 0);
	KEXPECT_EQ(none.missed, 1);

	// Deferred reporting keeps counting across intervals.
	ratelimit_state keep = RATELIMIT_STATE_INIT(HZ, 1);
	keep.flags = RATELIMIT_MSG_ON_RELEASE;
	KEXPECT_EQ(___ratelimit(&keep, "keep"), 1);
	KEXPECT_EQ(___ratelimit(&keep, "keep"), 0);
	jiffies += HZ + 1;
	KEXPECT_EQ(___ratelimit(&keep, "keep"), 1);
	KEXPECT_EQ(___ratelimit(&keep, "keep"), 0);
	KEXPECT_EQ(keep.missed, 2);

	// Interval 0 never limits; a held state refuses without counting.
	ratelimit_state off = RATELIMIT_STATE_INIT(0, 0);
	KEXPECT_EQ(___ratelimit(&off, "off"), 1);
	raw_spin_lock(&rs.lock);
	int missed = rs.missed;
	KEXPECT_EQ(___ratelimit(&rs, "test"), 0);
	KEXPECT_EQ(rs.missed, missed);
	raw_spin_unlock(&rs.lock);
	jiffies = saved_jiffies;
	local_irq_restore(irqflags);
}
