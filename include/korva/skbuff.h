#pragma once
// INTERIM (docs/interim.md): the least socket buffer that building netlink
// attributes needs: a linear buffer with data, tail, end and len. The
// sockets subsystem replaces it with the full sk_buff.
#include <korva/bug.h>
#include <korva/types.h>

struct sk_buff {
	unsigned char *head;
	unsigned char *data;
	unsigned int tail; // offset of the end of data from head
	unsigned int end;  // offset of the end of the buffer from head
	unsigned int len;
	unsigned int data_len; // paged bytes (none in this form)
};

inline unsigned char *skb_tail_pointer(const sk_buff *skb) { return skb->head + skb->tail; }
inline bool skb_is_nonlinear(const sk_buff *skb) { return skb->data_len; }
// Room after the data; a buffer with paged data has none.
inline int skb_tailroom(const sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}
inline void *skb_put(sk_buff *skb, unsigned int len)
{
	void *tmp = skb_tail_pointer(skb);
	skb->tail += len;
	skb->len += len;
	BUG_ON(skb->tail > skb->end);
	return tmp;
}
