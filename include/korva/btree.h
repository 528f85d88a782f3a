#pragma once
// In-memory B+trees over keys of one or more unsigned longs, with 128-byte
// nodes from a memory pool. Values must be non-NULL.
#include <korva/mempool.h>

struct btree_head {
	unsigned long *node;
	mempool_t *mempool;
	int height;
};

struct btree_geo {
	int keylen;
	int no_pairs;
	int no_longs;
};

extern const btree_geo btree_geo32, btree_geo64, btree_geo128;

typedef void (*visitor_t)(void *elem, unsigned long opaque, unsigned long *key, size_t index,
			  void *func2);

void *btree_alloc(gfp_t gfp_mask, void *pool_data);
void btree_free(void *element, void *pool_data);
int btree_init(btree_head *head);
void btree_init_mempool(btree_head *head, mempool_t *mempool);
void btree_destroy(btree_head *head);
void *btree_lookup(btree_head *head, const btree_geo *geo, unsigned long *key);
int btree_update(btree_head *head, const btree_geo *geo, unsigned long *key, void *val);
int btree_insert(btree_head *head, const btree_geo *geo, unsigned long *key, void *val, gfp_t gfp);
void *btree_remove(btree_head *head, const btree_geo *geo, unsigned long *key);
int btree_merge(btree_head *target, btree_head *victim, const btree_geo *geo, gfp_t gfp);
void *btree_last(btree_head *head, const btree_geo *geo, unsigned long *key);
void *btree_get_prev(btree_head *head, const btree_geo *geo, unsigned long *key);
size_t btree_visitor(btree_head *head, const btree_geo *geo, unsigned long opaque, visitor_t func,
		     void *func2);
size_t btree_grim_visitor(btree_head *head, const btree_geo *geo, unsigned long opaque,
			  visitor_t func, void *func2);

void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func);
void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func);
void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func);
void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func);

int btree_module_init();
void btree_module_exit();
