// Netlink attribute validation, parsing and building.
#include <korva/bug.h>
#ifndef KORVA_HOST
#include <korva/sched.h>
#endif
#include <korva/netlink.h>
#include <korva/printk.h>
#include <korva/ratelimit.h>
#include <korva/slab.h>

namespace {

constexpr u8 nla_attr_len[NLA_TYPE_MAX + 1] = {
	[NLA_UNSPEC] = 0, [NLA_U8] = 1,  [NLA_U16] = 2, [NLA_U32] = 4, [NLA_U64] = 8,
	[NLA_STRING] = 0, [NLA_FLAG] = 0, [NLA_MSECS] = 0, [NLA_NESTED] = 0, [NLA_NESTED_COMPAT] = 0,
	[NLA_NUL_STRING] = 0, [NLA_BINARY] = 0, [NLA_S8] = 1, [NLA_S16] = 2, [NLA_S32] = 4,
	[NLA_S64] = 8, [NLA_BITFIELD32] = 0,
};

constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
	[NLA_UNSPEC] = 0, [NLA_U8] = 1,  [NLA_U16] = 2, [NLA_U32] = 4, [NLA_U64] = 8,
	[NLA_STRING] = 0, [NLA_FLAG] = 0, [NLA_MSECS] = 8, [NLA_NESTED] = 4, [NLA_NESTED_COMPAT] = 0,
	[NLA_NUL_STRING] = 0, [NLA_BINARY] = 0, [NLA_S8] = 1, [NLA_S16] = 2, [NLA_S32] = 4,
	[NLA_S64] = 8, [NLA_BITFIELD32] = 0,
};

#ifdef KORVA_HOST
// Host programs have no tasks: the warnings name the boot task.
const char *current_comm() { return "swapper/0"; }
#else
const char *current_comm() { return current->comm; }
#endif

// Malformed attributes come from user space: each warning is limited to
// 10 per 5 seconds so that a stream of bad messages cannot flood the log.
ratelimit_state nla_length_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL,
						     DEFAULT_RATELIMIT_BURST);
ratelimit_state nla_leftover_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL,
						       DEFAULT_RATELIMIT_BURST);

int validate_nla_bitfield32(const nlattr *nla, const u32 *valid_flags_allowed)
{
	const nla_bitfield32 *bf = static_cast<const nla_bitfield32 *>(nla_data(nla));
	if (!valid_flags_allowed)
		return -EINVAL;
	u32 allowed = *valid_flags_allowed;
	if (bf->selector & ~allowed)
		return -EINVAL;
	if (bf->value & ~allowed)
		return -EINVAL;
	if (bf->value & ~bf->selector)
		return -EINVAL;
	return 0;
}

int validate_nla(const nlattr *nla, int maxtype, const nla_policy *policy)
{
	int type = nla_type(nla);
	int attrlen = nla_len(nla);
	const nla_policy *pt = &policy[type];

	BUG_ON(pt->type > NLA_TYPE_MAX);

	// A wrong length of a fixed-size kind is reported, not rejected.
	if (nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type] &&
	    __ratelimit(&nla_length_rs))
		pr_warn("netlink: '%s': attribute type %d has an invalid length.\n", current_comm(), type);

	switch (pt->type) {
	case NLA_FLAG:
		if (attrlen > 0)
			return -ERANGE;
		break;

	case NLA_BITFIELD32:
		if (attrlen != sizeof(nla_bitfield32))
			return -ERANGE;
		return validate_nla_bitfield32(nla, static_cast<const u32 *>(pt->validation_data));

	case NLA_NUL_STRING: {
		// The terminator must lie within len + 1 bytes (anywhere when 0).
		int n = pt->len ? kstd::min(attrlen, pt->len + 1) : attrlen;
		if (n <= 0 || !memchr(nla_data(nla), '\0', n))
			return -EINVAL;
	}
		[[fallthrough]];
	case NLA_STRING:
		if (attrlen < 1)
			return -ERANGE;
		if (pt->len) {
			const char *buf = static_cast<const char *>(nla_data(nla));
			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				return -ERANGE;
		}
		break;

	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			return -ERANGE;
		break;

	case NLA_NESTED_COMPAT:
		if (attrlen < pt->len)
			return -ERANGE;
		if (attrlen < NLA_ALIGN(pt->len))
			break;
		if (attrlen < NLA_ALIGN(pt->len) + NLA_HDRLEN)
			return -ERANGE;
		{
			const nlattr *inner = reinterpret_cast<const nlattr *>(
				static_cast<const char *>(nla_data(nla)) + NLA_ALIGN(pt->len));
			if (attrlen < NLA_ALIGN(pt->len) + NLA_HDRLEN + nla_len(inner))
				return -ERANGE;
		}
		break;

	case NLA_NESTED:
		if (attrlen == 0)
			break;
		[[fallthrough]];
	default: {
		int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
		if (attrlen < minlen)
			return -ERANGE;
	}
	}
	return 0;
}

} // namespace

int nla_validate(const nlattr *head, int len, int maxtype, const nla_policy *policy,
		 netlink_ext_ack *extack)
{
	const nlattr *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem) {
		int type = nla_type(nla);
		if (type == 0 || type > maxtype)
			continue;
		int err = validate_nla(nla, maxtype, policy);
		if (err < 0) {
			NL_SET_BAD_ATTR(extack, nla);
			return err;
		}
	}
	return 0;
}

int nla_policy_len(const nla_policy *p, int n)
{
	int len = 0;
	for (int i = 0; i < n; i++, p++) {
		if (p->len)
			len += nla_total_size(p->len);
		else if (nla_attr_len[p->type])
			len += nla_total_size(nla_attr_len[p->type]);
		else if (nla_attr_minlen[p->type])
			len += nla_total_size(nla_attr_minlen[p->type]);
	}
	return len;
}

int nla_parse(nlattr **tb, int maxtype, const nlattr *head, int len, const nla_policy *policy,
	      netlink_ext_ack *extack)
{
	const nlattr *nla;
	int rem;

	memset(tb, 0, sizeof(nlattr *) * (maxtype + 1));
	nla_for_each_attr(nla, head, len, rem) {
		u16 type = nla_type(nla);
		if (type == 0 || type > maxtype)
			continue;
		if (policy) {
			int err = validate_nla(nla, maxtype, policy);
			if (err < 0) {
				NL_SET_ERR_MSG(extack, "Attribute failed policy validation");
				NL_SET_BAD_ATTR(extack, nla);
				return err;
			}
		}
		tb[type] = const_cast<nlattr *>(nla);
	}
	if (unlikely(rem > 0) && __ratelimit(&nla_leftover_rs))
		pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
			current_comm());
	return 0;
}

nlattr *nla_find(const nlattr *head, int len, int attrtype)
{
	const nlattr *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return const_cast<nlattr *>(nla);
	return nullptr;
}

size_t nla_strlcpy(char *dst, const nlattr *nla, size_t dstsize)
{
	size_t srclen = nla_len(nla);
	const char *src = static_cast<const char *>(nla_data(nla));

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	if (dstsize > 0) {
		size_t len = (srclen >= dstsize) ? dstsize - 1 : srclen;
		memset(dst, 0, dstsize);
		memcpy(dst, src, len);
	}
	return srclen;
}

char *nla_strdup(const nlattr *nla, gfp_t flags)
{
	size_t srclen = nla_len(nla);
	const char *src = static_cast<const char *>(nla_data(nla));

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	char *dst = static_cast<char *>(kmalloc(srclen + 1, flags));
	if (dst) {
		memcpy(dst, src, srclen);
		dst[srclen] = '\0';
	}
	return dst;
}

int nla_memcpy(void *dest, const nlattr *src, int count)
{
	int minlen = kstd::min(count, nla_len(src));
	memcpy(dest, nla_data(src), minlen);
	if (count > minlen)
		memset(static_cast<char *>(dest) + minlen, 0, count - minlen);
	return minlen;
}

int nla_memcmp(const nlattr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - static_cast<int>(size);
	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

int nla_strcmp(const nlattr *nla, const char *str)
{
	int len = strlen(str);
	const char *buf = static_cast<const char *>(nla_data(nla));
	int attrlen = nla_len(nla);

	while (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;
	int d = attrlen - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, len);
	return d;
}

nlattr *__nla_reserve(sk_buff *skb, int attrtype, int attrlen)
{
	auto *nla = static_cast<nlattr *>(skb_put(skb, nla_total_size(attrlen)));
	nla->nla_type = attrtype;
	nla->nla_len = nla_attr_size(attrlen);
	memset(static_cast<char *>(nla_data(nla)) + attrlen, 0, nla_padlen(attrlen));
	return nla;
}

// 64-bit loads need no alignment on this processor, so the 64-bit forms
// never insert padding attributes.
nlattr *__nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int)
{
	return __nla_reserve(skb, attrtype, attrlen);
}

void *__nla_reserve_nohdr(sk_buff *skb, int attrlen)
{
	void *start = skb_put(skb, NLA_ALIGN(attrlen));
	memset(start, 0, NLA_ALIGN(attrlen));
	return start;
}

nlattr *nla_reserve(sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

nlattr *nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(sk_buff *skb, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
	memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data, int)
{
	__nla_put(skb, attrtype, attrlen, data);
}

void __nla_put_nohdr(sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);
	memcpy(start, data, attrlen);
}

int nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

int nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data, int)
{
	return nla_put(skb, attrtype, attrlen, data);
}

int nla_put_nohdr(sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

int nla_append(sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	memcpy(skb_put(skb, attrlen), data, attrlen);
	return 0;
}
