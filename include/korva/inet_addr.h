#pragma once
// IPv4 and IPv6 socket addresses in their wire layout.
//
// INTERIM (docs/interim.md): stand-ins until the socket layer provides them.
#include <korva/types.h>

constexpr u16 AF_INET = 2;
constexpr u16 AF_INET6 = 10;

struct sockaddr {
	u16 sa_family;
	char sa_data[14];
};

struct in_addr {
	__be32 s_addr;
};

struct sockaddr_in {
	u16 sin_family;
	__be16 sin_port;
	in_addr sin_addr;
	unsigned char __pad[8];
};

struct in6_addr {
	u8 s6_addr[16];
};

struct sockaddr_in6 {
	u16 sin6_family;
	__be16 sin6_port;
	__be32 sin6_flowinfo;
	in6_addr sin6_addr;
	u32 sin6_scope_id;
};

static_assert(sizeof(sockaddr) == 16);
static_assert(sizeof(sockaddr_in) == 16 && __builtin_offsetof(sockaddr_in, sin_addr) == 4);
static_assert(sizeof(sockaddr_in6) == 28 && __builtin_offsetof(sockaddr_in6, sin6_flowinfo) == 4 &&
	      __builtin_offsetof(sockaddr_in6, sin6_addr) == 8 &&
	      __builtin_offsetof(sockaddr_in6, sin6_scope_id) == 24);

constexpr u32 IPV6_FLOWINFO_MASK_HOST = 0x0fffffff;

inline constexpr u16 ntohs(__be16 v) { return __builtin_bswap16(v); }
inline constexpr u16 htons(u16 v) { return __builtin_bswap16(v); }
inline constexpr u32 ntohl(__be32 v) { return __builtin_bswap32(v); }
inline constexpr u32 htonl(u32 v) { return __builtin_bswap32(v); }
