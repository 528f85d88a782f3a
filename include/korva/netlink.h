#pragma once
// Netlink attributes: validation against per-message policies, parsing into
// a table indexed by type, payload readers, and building into a socket buffer.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/skbuff.h>
#include <korva/string.h>
#include_next <korva/netlink.h>

static_assert(sizeof(nlattr) == 4);
static_assert(__builtin_offsetof(nlattr, nla_len) == 0);
static_assert(__builtin_offsetof(nlattr, nla_type) == 2);
static_assert(sizeof(nlmsghdr) == 16);
static_assert(__builtin_offsetof(nlmsghdr, nlmsg_type) == 4);
static_assert(__builtin_offsetof(nlmsghdr, nlmsg_flags) == 6);
static_assert(__builtin_offsetof(nlmsghdr, nlmsg_seq) == 8);
static_assert(__builtin_offsetof(nlmsghdr, nlmsg_pid) == 12);
static_assert(sizeof(nla_bitfield32) == 8);

enum {
	NLA_UNSPEC,
	NLA_U8,
	NLA_U16,
	NLA_U32,
	NLA_U64,
	NLA_STRING,
	NLA_FLAG,
	NLA_MSECS,
	NLA_NESTED,
	NLA_NESTED_COMPAT,
	NLA_NUL_STRING,
	NLA_BINARY,
	NLA_S8,
	NLA_S16,
	NLA_S32,
	NLA_S64,
	NLA_BITFIELD32,
	__NLA_TYPE_MAX,
};
constexpr int NLA_TYPE_MAX = __NLA_TYPE_MAX - 1;

struct nla_policy {
	u16 type;
	u16 len;
	const void *validation_data;
};

// INTERIM (docs/interim.md): the two fields of the extended acknowledgement
// this library sets; the netlink subsystem owns the full record.
struct netlink_ext_ack {
	const char *_msg;
	const nlattr *bad_attr;
};
#define NL_SET_ERR_MSG(extack, msg)                                                              \
	do {                                                                                     \
		if (extack)                                                                      \
			(extack)->_msg = (msg);                                                  \
	} while (0)
#define NL_SET_BAD_ATTR(extack, attr)                                                            \
	do {                                                                                     \
		if (extack)                                                                      \
			(extack)->bad_attr = (attr);                                             \
	} while (0)

inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
inline int nla_type(const nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
inline void *nla_data(const nlattr *nla)
{
	return reinterpret_cast<char *>(const_cast<nlattr *>(nla)) + NLA_HDRLEN;
}
inline int nla_len(const nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }
inline bool nla_ok(const nlattr *nla, int remaining)
{
	return remaining >= static_cast<int>(sizeof(*nla)) && nla->nla_len >= sizeof(*nla) &&
	       nla->nla_len <= remaining;
}
inline nlattr *nla_next(const nlattr *nla, int *remaining)
{
	unsigned int totlen = NLA_ALIGN(nla->nla_len);
	*remaining -= totlen;
	return reinterpret_cast<nlattr *>(reinterpret_cast<char *>(const_cast<nlattr *>(nla)) + totlen);
}
#define nla_for_each_attr(pos, head, len, rem)                                                   \
	for (pos = (head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, static_cast<nlattr *>(nla_data(nla)), nla_len(nla), rem)

int nla_validate(const nlattr *head, int len, int maxtype, const nla_policy *policy,
		 netlink_ext_ack *extack);
int nla_parse(nlattr **tb, int maxtype, const nlattr *head, int len, const nla_policy *policy,
	      netlink_ext_ack *extack);
int nla_policy_len(const nla_policy *p, int n);
nlattr *nla_find(const nlattr *head, int len, int attrtype);
size_t nla_strlcpy(char *dst, const nlattr *nla, size_t dstsize);
char *nla_strdup(const nlattr *nla, gfp_t flags);
int nla_memcpy(void *dest, const nlattr *src, int count);
int nla_memcmp(const nlattr *nla, const void *data, size_t size);
int nla_strcmp(const nlattr *nla, const char *str);

nlattr *__nla_reserve(sk_buff *skb, int attrtype, int attrlen);
nlattr *__nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(sk_buff *skb, int attrlen);
nlattr *nla_reserve(sk_buff *skb, int attrtype, int attrlen);
nlattr *nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int padattr);
void *nla_reserve_nohdr(sk_buff *skb, int attrlen);
void __nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(sk_buff *skb, int attrlen, const void *data);
int nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_nohdr(sk_buff *skb, int attrlen, const void *data);
int nla_append(sk_buff *skb, int attrlen, const void *data);
