/* Netlink message header and attribute layouts (host byte order). */
#ifndef _UAPI_KORVA_NETLINK_H
#define _UAPI_KORVA_NETLINK_H

#include <stdint.h>

struct nlmsghdr {
	uint32_t nlmsg_len;   /* length of the message including this header */
	uint16_t nlmsg_type;
	uint16_t nlmsg_flags;
	uint32_t nlmsg_seq;
	uint32_t nlmsg_pid;
};

/* A type-length-value attribute; the payload follows, padded to 4 bytes. */
struct nlattr {
	uint16_t nla_len; /* header plus payload */
	uint16_t nla_type;
};

#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER))

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

/* Payload of a 32-bit bit-field attribute. */
struct nla_bitfield32 {
	uint32_t value;
	uint32_t selector;
};

#endif
