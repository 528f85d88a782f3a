// Netlink attributes: policy validation table, parsing, readers, building.
#include <korva/ktest.h>
#include <korva/netlink.h>
#include <korva/slab.h>

namespace {

// Builds one attribute (header + payload, padded) into buf; returns its size.
int put_attr(u8 *buf, u16 type, const void *payload, int len)
{
	nlattr *nla = reinterpret_cast<nlattr *>(buf);
	nla->nla_len = NLA_HDRLEN + len;
	nla->nla_type = type;
	memset(buf + NLA_HDRLEN, 0, NLA_ALIGN(len));
	memcpy(buf + NLA_HDRLEN, payload, len);
	return nla_total_size(len);
}

enum { A_U32 = 1, A_FLAG, A_NULSTR, A_STR, A_BIN, A_NEST, A_BITS, A_COMPAT, A_MAX = A_COMPAT };
const u32 bits_allowed = 0x0f;
const nla_policy policy[A_MAX + 1] = {
	[0] = {},
	[A_U32] = {NLA_U32, 0, nullptr},
	[A_FLAG] = {NLA_FLAG, 0, nullptr},
	[A_NULSTR] = {NLA_NUL_STRING, 4, nullptr},
	[A_STR] = {NLA_STRING, 4, nullptr},
	[A_BIN] = {NLA_BINARY, 3, nullptr},
	[A_NEST] = {NLA_NESTED, 0, nullptr},
	[A_BITS] = {NLA_BITFIELD32, 0, &bits_allowed},
	[A_COMPAT] = {NLA_NESTED_COMPAT, 6, nullptr},
};

struct vcase {
	u16 type;
	const char *payload;
	int len;
	int expect;
};

} // namespace

KTEST(nlattr, validation_table)
{
	const nla_bitfield32 bf_ok = {0x3, 0x3}, bf_sel = {0x0, 0x10}, bf_val = {0x2, 0x1};
	u8 compat_ok[16] = {}; // 6-byte struct, padded to 8, then a 4-byte nested header
	reinterpret_cast<nlattr *>(compat_ok + 8)->nla_len = 4;
	u8 compat_short[16] = {};
	reinterpret_cast<nlattr *>(compat_short + 8)->nla_len = 8; // claims 4 payload bytes

	const vcase cases[] = {
		{A_U32, "\1\2", 2, -ERANGE},
		{A_U32, "\1\2\3\4\5\6", 6, 0}, // longer: only a warning
		{A_U32, "\1\2\3\4", 4, 0},
		{A_FLAG, "", 0, 0},
		{A_FLAG, "x", 1, -ERANGE},
		{A_NULSTR, "abcde", 5, -EINVAL},
		{A_NULSTR, "", 0, -EINVAL},
		{A_NULSTR, "abc\0", 4, 0},
		{A_NULSTR, "abcd\0", 5, 0},
		{A_STR, "abcd\0", 5, 0},
		{A_STR, "abcde", 5, -ERANGE},
		{A_STR, "", 0, -ERANGE},
		{A_BIN, "abc", 3, 0},
		{A_BIN, "abcd", 4, -ERANGE},
		{A_NEST, "", 0, 0},
		{A_NEST, "ab", 2, -ERANGE},
		{A_BITS, reinterpret_cast<const char *>(&bf_ok), 8, 0},
		{A_BITS, reinterpret_cast<const char *>(&bf_sel), 8, -EINVAL},
		{A_BITS, reinterpret_cast<const char *>(&bf_val), 8, -EINVAL},
		{A_BITS, "abcd", 4, -ERANGE},
		{A_COMPAT, "abcde", 5, -ERANGE},
		{A_COMPAT, "abcdef", 6, 0},
		{A_COMPAT, reinterpret_cast<const char *>(compat_ok), 10, -ERANGE},
		{A_COMPAT, reinterpret_cast<const char *>(compat_ok), 12, 0},
		{A_COMPAT, reinterpret_cast<const char *>(compat_short), 12, -ERANGE},
	};
	for (const vcase &c : cases) {
		alignas(4) u8 buf[64];
		int len = put_attr(buf, c.type, c.payload, c.len);
		netlink_ext_ack ack = {};
		int err = nla_validate(reinterpret_cast<nlattr *>(buf), len, A_MAX, policy, &ack);
		if (err != c.expect)
			KTEST_INFO("type %u len %d\n", c.type, c.len);
		KEXPECT_EQ(err, c.expect);
		KEXPECT_EQ(ack.bad_attr, err ? reinterpret_cast<nlattr *>(buf) : nullptr);
	}
}

KTEST(nlattr, parse)
{
	alignas(4) u8 buf[128];
	int len = 0;
	u32 v1 = 1, v2 = 2;
	len += put_attr(buf + len, A_U32, &v1, 4);
	len += put_attr(buf + len, 0, "zz", 2);         // type 0: ignored
	len += put_attr(buf + len, A_MAX + 3, "\1", 1); // above maxtype: ignored unvalidated
	len += put_attr(buf + len, A_U32, &v2, 4);      // same type: last wins
	len += put_attr(buf + len, A_STR, "hi\0\0", 4);
	int clean = len;
	buf[len++] = 0xaa; // three stray bytes: a warning, still 0
	buf[len++] = 0xbb;
	buf[len++] = 0xcc;

	nlattr *tb[A_MAX + 1];
	netlink_ext_ack ack = {};
	KASSERT_EQ(nla_parse(tb, A_MAX, reinterpret_cast<nlattr *>(buf), len, policy, &ack), 0);
	KASSERT_NE(tb[A_U32], nullptr);
	KEXPECT_EQ(*static_cast<u32 *>(nla_data(tb[A_U32])), 2u);
	KEXPECT_EQ(tb[A_FLAG], nullptr);
	KEXPECT_EQ(nla_find(reinterpret_cast<nlattr *>(buf), clean, A_U32), reinterpret_cast<nlattr *>(buf));
	KEXPECT_EQ(nla_find(reinterpret_cast<nlattr *>(buf), clean, A_BIN), nullptr);

	// Readers on "hi\0\0".
	nlattr *s = tb[A_STR];
	KEXPECT_EQ(nla_strcmp(s, "hi"), 0);
	char out[8];
	KEXPECT_EQ(nla_strlcpy(out, s, sizeof(out)), 3u);
	KEXPECT_STREQ(out, "hi");
	KEXPECT_EQ(nla_strlcpy(out, s, 2), 3u);
	KEXPECT_STREQ(out, "h");
	char *dup = nla_strdup(s, GFP_KERNEL);
	KEXPECT_MEMEQ(dup, "hi\0", 4); // one trailing NUL dropped, then terminated
	kfree(dup);
	u8 mem[6];
	KEXPECT_EQ(nla_memcpy(mem, s, 6), 4);
	KEXPECT_EQ(mem[5], 0);
	KEXPECT_EQ(nla_memcmp(s, "hi\0\0", 4), 0);
	KEXPECT_EQ(nla_memcmp(s, "hi", 2), 2);

	// A header longer than what remains ends the walk.
	put_attr(buf, A_U32, &v1, 4);
	reinterpret_cast<nlattr *>(buf)->nla_len = 40;
	KEXPECT_EQ(nla_parse(tb, A_MAX, reinterpret_cast<nlattr *>(buf), 8, policy, nullptr), 0);
	KEXPECT_EQ(tb[A_U32], nullptr);

	// A failing attribute stops the parse and is reported.
	len = put_attr(buf, A_FLAG, "x", 1);
	KEXPECT_EQ(nla_parse(tb, A_MAX, reinterpret_cast<nlattr *>(buf), len, policy, &ack), -ERANGE);
	KEXPECT_STREQ(ack._msg, "Attribute failed policy validation");

	KEXPECT_EQ(nla_policy_len(policy + 1, 3), 8 + 0 + 8); // a flag needs no room
}

KTEST(nlattr, build)
{
	alignas(4) unsigned char data[24];
	sk_buff skb = {data, data, 0, sizeof(data), 0, 0};
	u8 payload[12] = {1, 2, 3, 4, 5};
	memset(data, 0xee, sizeof(data));
	KASSERT_EQ(nla_put(&skb, 7, 5, payload), 0);
	KEXPECT_EQ(skb.len, 12u);
	nlattr *nla = reinterpret_cast<nlattr *>(data);
	KEXPECT_EQ(nla->nla_len, 9);
	KEXPECT_EQ(nla->nla_type, 7);
	KEXPECT_EQ(data[9], 0); // padding zeroed
	KEXPECT_EQ(data[11], 0);

	// 12 bytes left: exactly an aligned total of 12 fits, 13 does not.
	KEXPECT_EQ(nla_put(&skb, 1, 9, payload), -EMSGSIZE);
	KEXPECT_EQ(nla_put(&skb, 1, 8, payload), 0);
	KEXPECT_EQ(skb_tailroom(&skb), 0);
	KEXPECT_EQ(nla_reserve(&skb, 1, 0), nullptr);

	sk_buff s2 = {data, data, 0, sizeof(data), 0, 0};
	KEXPECT_EQ(nla_put_nohdr(&s2, 3, payload), 0);
	KEXPECT_EQ(s2.len, 4u);
	KEXPECT_EQ(data[3], 0);
	KEXPECT_EQ(nla_append(&s2, 3, payload), 0);
	KEXPECT_EQ(s2.len, 7u); // no padding
	s2.data_len = 1;        // paged data: no tail room
	KEXPECT_EQ(nla_append(&s2, 1, payload), -EMSGSIZE);
}
