// B+trees: 128-byte nodes, keys in descending order within a node, inner
// keys the lower bounds of their subtrees.
#include <korva/btree.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/string.h>

constexpr int NODESIZE = 128;
constexpr int LONG_PER_U64 = 1;

const btree_geo btree_geo32 = {1, NODESIZE / sizeof(long) / 2, NODESIZE / sizeof(long) / 2};
const btree_geo btree_geo64 = {LONG_PER_U64, NODESIZE / sizeof(long) / (1 + LONG_PER_U64),
			       LONG_PER_U64 * (NODESIZE / sizeof(long) / (1 + LONG_PER_U64))};
const btree_geo btree_geo128 = {2 * LONG_PER_U64, NODESIZE / sizeof(long) / (1 + 2 * LONG_PER_U64),
				2 * LONG_PER_U64 * (NODESIZE / sizeof(long) / (1 + 2 * LONG_PER_U64))};
static_assert(NODESIZE / sizeof(long) / 2 == 8 && NODESIZE / sizeof(long) / 3 == 5);

namespace {

kmem_cache *btree_cachep;

// The image creates the cache at start-up; host programs have no start-up
// and get it at first use.
kmem_cache *node_cache()
{
	if (unlikely(!btree_cachep))
		btree_module_init();
	return btree_cachep;
}

unsigned long *btree_node_alloc(btree_head *head, gfp_t gfp)
{
	auto *node = static_cast<unsigned long *>(mempool_alloc(head->mempool, gfp));
	if (likely(node))
		memset(node, 0, NODESIZE);
	return node;
}

int longcmp(const unsigned long *l1, const unsigned long *l2, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (l1[i] < l2[i])
			return -1;
		if (l1[i] > l2[i])
			return 1;
	}
	return 0;
}

unsigned long *longcpy(unsigned long *dest, const unsigned long *src, size_t n)
{
	for (size_t i = 0; i < n; i++)
		dest[i] = src[i];
	return dest;
}

unsigned long *longset(unsigned long *s, unsigned long c, size_t n)
{
	for (size_t i = 0; i < n; i++)
		s[i] = c;
	return s;
}

void dec_key(const btree_geo *geo, unsigned long *key)
{
	for (int i = geo->keylen - 1; i >= 0; i--) {
		unsigned long val = key[i];
		key[i] = val - 1;
		if (val)
			break;
	}
}

unsigned long *bkey(const btree_geo *geo, unsigned long *node, int n) { return &node[n * geo->keylen]; }
void *bval(const btree_geo *geo, unsigned long *node, int n)
{
	return reinterpret_cast<void *>(node[geo->no_longs + n]);
}
void setkey(const btree_geo *geo, unsigned long *node, int n, const unsigned long *key)
{
	longcpy(bkey(geo, node, n), key, geo->keylen);
}
void setval(const btree_geo *geo, unsigned long *node, int n, void *val)
{
	node[geo->no_longs + n] = reinterpret_cast<unsigned long>(val);
}
void clearpair(const btree_geo *geo, unsigned long *node, int n)
{
	longset(bkey(geo, node, n), 0, geo->keylen);
	node[geo->no_longs + n] = 0;
}

void btree_init_fields(btree_head *head)
{
	head->node = nullptr;
	head->height = 0;
}

int keycmp(const btree_geo *geo, unsigned long *node, int pos, const unsigned long *key)
{
	return longcmp(bkey(geo, node, pos), key, geo->keylen);
}

bool keyzero(const btree_geo *geo, const unsigned long *key)
{
	for (int i = 0; i < geo->keylen; i++)
		if (key[i])
			return false;
	return true;
}

int getpos(const btree_geo *geo, unsigned long *node, const unsigned long *key)
{
	int i;
	for (i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, node, i, key) <= 0)
			break;
	return i;
}

int getfill(const btree_geo *geo, unsigned long *node, int start)
{
	int i;
	for (i = start; i < geo->no_pairs; i++)
		if (!bval(geo, node, i))
			break;
	return i;
}

// Finds the node at level, raising the last inner key on the way down when
// the new key is smaller than every key there.
unsigned long *find_level(btree_head *head, const btree_geo *geo, unsigned long *key, int level)
{
	unsigned long *node = head->node;
	for (int height = head->height; height > level; height--) {
		int i;
		for (i = 0; i < geo->no_pairs; i++)
			if (keycmp(geo, node, i, key) <= 0)
				break;
		if (i == geo->no_pairs || !bval(geo, node, i)) {
			i--;
			setkey(geo, node, i, key);
		}
		BUG_ON(i < 0);
		node = static_cast<unsigned long *>(bval(geo, node, i));
	}
	BUG_ON(!node);
	return node;
}

int btree_grow(btree_head *head, const btree_geo *geo, gfp_t gfp)
{
	unsigned long *node = btree_node_alloc(head, gfp);
	if (!node)
		return -ENOMEM;
	if (head->node) {
		int fill = getfill(geo, head->node, 0);
		setkey(geo, node, 0, bkey(geo, head->node, fill - 1));
		setval(geo, node, 0, head->node);
	}
	head->node = node;
	head->height++;
	return 0;
}

void btree_shrink(btree_head *head, const btree_geo *geo)
{
	if (head->height <= 1)
		return;
	unsigned long *node = head->node;
	int fill = getfill(geo, node, 0);
	BUG_ON(fill > 1);
	head->node = static_cast<unsigned long *>(bval(geo, node, 0));
	head->height--;
	mempool_free(node, head->mempool);
}

int btree_insert_level(btree_head *head, const btree_geo *geo, unsigned long *key, void *val,
		       int level, gfp_t gfp)
{
	BUG_ON(!val);
	if (head->height < level) {
		int err = btree_grow(head, geo, gfp);
		if (err)
			return err;
	}

retry:
	unsigned long *node = find_level(head, geo, key, level);
	int pos = getpos(geo, node, key);
	int fill = getfill(geo, node, pos);
	BUG_ON(pos < fill && keycmp(geo, node, pos, key) == 0);

	if (fill == geo->no_pairs) {
		// Split: the larger half moves to a new node inserted above.
		unsigned long *n = btree_node_alloc(head, gfp);
		if (!n)
			return -ENOMEM;
		int err = btree_insert_level(head, geo, bkey(geo, node, fill / 2 - 1), n, level + 1, gfp);
		if (err) {
			mempool_free(n, head->mempool);
			return err;
		}
		for (int i = 0; i < fill / 2; i++) {
			setkey(geo, n, i, bkey(geo, node, i));
			setval(geo, n, i, bval(geo, node, i));
			setkey(geo, node, i, bkey(geo, node, i + fill / 2));
			setval(geo, node, i, bval(geo, node, i + fill / 2));
			clearpair(geo, node, i + fill / 2);
		}
		if (fill & 1) {
			setkey(geo, node, fill / 2, bkey(geo, node, fill - 1));
			setval(geo, node, fill / 2, bval(geo, node, fill - 1));
			clearpair(geo, node, fill - 1);
		}
		goto retry;
	}
	BUG_ON(fill >= geo->no_pairs);

	for (int i = fill; i > pos; i--) {
		setkey(geo, node, i, bkey(geo, node, i - 1));
		setval(geo, node, i, bval(geo, node, i - 1));
	}
	setkey(geo, node, pos, key);
	setval(geo, node, pos, val);
	return 0;
}

void *btree_remove_level(btree_head *head, const btree_geo *geo, unsigned long *key, int level);

void merge(btree_head *head, const btree_geo *geo, int level, unsigned long *left, int lfill,
	   unsigned long *right, int rfill, unsigned long *parent, int lpos)
{
	for (int i = 0; i < rfill; i++) {
		setkey(geo, left, lfill + i, bkey(geo, right, i));
		setval(geo, left, lfill + i, bval(geo, right, i));
	}
	// The surviving left node goes under the right node's smaller key.
	setval(geo, parent, lpos, right);
	setval(geo, parent, lpos + 1, left);
	btree_remove_level(head, geo, bkey(geo, parent, lpos), level + 1);
	mempool_free(right, head->mempool);
}

void rebalance(btree_head *head, const btree_geo *geo, unsigned long *key, int level,
	       unsigned long *child, int fill)
{
	if (fill == 0) {
		btree_remove_level(head, geo, key, level + 1);
		mempool_free(child, head->mempool);
		return;
	}

	unsigned long *parent = find_level(head, geo, key, level + 1);
	int i = getpos(geo, parent, key);
	BUG_ON(bval(geo, parent, i) != child);

	if (i > 0) {
		auto *left = static_cast<unsigned long *>(bval(geo, parent, i - 1));
		int no_left = getfill(geo, left, 0);
		if (fill + no_left <= geo->no_pairs) {
			merge(head, geo, level, left, no_left, child, fill, parent, i - 1);
			return;
		}
	}
	if (i + 1 < getfill(geo, parent, i)) {
		auto *right = static_cast<unsigned long *>(bval(geo, parent, i + 1));
		int no_right = getfill(geo, right, 0);
		if (fill + no_right <= geo->no_pairs) {
			merge(head, geo, level, child, fill, right, no_right, parent, i);
			return;
		}
	}
	// No entries are borrowed: neighbours that cannot merge stay as they are.
}

void *btree_remove_level(btree_head *head, const btree_geo *geo, unsigned long *key, int level)
{
	if (level > head->height) {
		head->height = 0;
		head->node = nullptr;
		return nullptr;
	}

	unsigned long *node = find_level(head, geo, key, level);
	int pos = getpos(geo, node, key);
	int fill = getfill(geo, node, pos);
	if (level == 1 && (pos == fill || keycmp(geo, node, pos, key) != 0))
		return nullptr;
	void *ret = bval(geo, node, pos);

	for (int i = pos; i < fill - 1; i++) {
		setkey(geo, node, i, bkey(geo, node, i + 1));
		setval(geo, node, i, bval(geo, node, i + 1));
	}
	clearpair(geo, node, fill - 1);

	if (fill - 1 < geo->no_pairs / 2) {
		if (level < head->height) {
			rebalance(head, geo, key, level, node, fill - 1);
		} else if (fill - 1 == 1) {
			btree_shrink(head, geo);
		} else if (fill - 1 == 0 && head->height == 1) {
			// The last entry left: the tree is empty again.
			mempool_free(node, head->mempool);
			btree_init_fields(head);
		}
	}
	return ret;
}

size_t __btree_for_each(btree_head *head, const btree_geo *geo, unsigned long *node,
			unsigned long opaque, visitor_t func, void *func2, int reap, int height,
			size_t count)
{
	for (int i = 0; i < geo->no_pairs; i++) {
		void *child = bval(geo, node, i);
		if (!child)
			break;
		if (height > 1)
			count = __btree_for_each(head, geo, static_cast<unsigned long *>(child), opaque,
						 func, func2, reap, height - 1, count);
		else
			func(child, opaque, bkey(geo, node, i), count++, func2);
	}
	if (reap)
		mempool_free(node, head->mempool);
	return count;
}

void empty_visitor(void *, unsigned long, unsigned long *, size_t, void *) {}

} // namespace

void *btree_alloc(gfp_t gfp_mask, void *) { return kmem_cache_alloc(node_cache(), gfp_mask); }
void btree_free(void *element, void *) { kmem_cache_free(btree_cachep, element); }

int btree_init(btree_head *head)
{
	btree_init_fields(head);
	head->mempool = mempool_create(0, btree_alloc, btree_free, nullptr);
	return head->mempool ? 0 : -ENOMEM;
}

void btree_init_mempool(btree_head *head, mempool_t *mempool)
{
	btree_init_fields(head);
	head->mempool = mempool;
}

void btree_destroy(btree_head *head)
{
	mempool_free(head->node, head->mempool);
	mempool_destroy(head->mempool);
	head->mempool = nullptr;
}

void *btree_last(btree_head *head, const btree_geo *geo, unsigned long *key)
{
	int height = head->height;
	unsigned long *node = head->node;
	if (height == 0)
		return nullptr;
	for (; height > 1; height--)
		node = static_cast<unsigned long *>(bval(geo, node, 0));
	longcpy(key, bkey(geo, node, 0), geo->keylen);
	return bval(geo, node, 0);
}

void *btree_lookup(btree_head *head, const btree_geo *geo, unsigned long *key)
{
	int height = head->height;
	unsigned long *node = head->node;
	if (height == 0)
		return nullptr;
	for (; height > 1; height--) {
		int i;
		for (i = 0; i < geo->no_pairs; i++)
			if (keycmp(geo, node, i, key) <= 0)
				break;
		if (i == geo->no_pairs)
			return nullptr;
		node = static_cast<unsigned long *>(bval(geo, node, i));
		if (!node)
			return nullptr;
	}
	for (int i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, node, i, key) == 0)
			return bval(geo, node, i);
	return nullptr;
}

int btree_update(btree_head *head, const btree_geo *geo, unsigned long *key, void *val)
{
	int height = head->height;
	unsigned long *node = head->node;
	if (height == 0)
		return -ENOENT;
	for (; height > 1; height--) {
		int i;
		for (i = 0; i < geo->no_pairs; i++)
			if (keycmp(geo, node, i, key) <= 0)
				break;
		if (i == geo->no_pairs)
			return -ENOENT;
		node = static_cast<unsigned long *>(bval(geo, node, i));
		if (!node)
			return -ENOENT;
	}
	for (int i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, node, i, key) == 0 && bval(geo, node, i)) {
			setval(geo, node, i, val);
			return 0;
		}
	return -ENOENT;
}

void *btree_get_prev(btree_head *head, const btree_geo *geo, unsigned long *__key)
{
	unsigned long key[2 * LONG_PER_U64 + 1];
	unsigned long *retry_key = nullptr;

	if (head->height == 0 || keyzero(geo, __key))
		return nullptr;
	longcpy(key, __key, geo->keylen);
retry:
	dec_key(geo, key);
	unsigned long *node = head->node;
	int i;
	for (int height = head->height; height > 1; height--) {
		for (i = 0; i < geo->no_pairs; i++)
			if (keycmp(geo, node, i, key) <= 0)
				break;
		if (i == geo->no_pairs)
			goto miss;
		unsigned long *oldnode = node;
		node = static_cast<unsigned long *>(bval(geo, node, i));
		if (!node)
			goto miss;
		retry_key = bkey(geo, oldnode, i);
	}
	for (i = 0; i < geo->no_pairs; i++) {
		if (keycmp(geo, node, i, key) <= 0) {
			if (bval(geo, node, i)) {
				longcpy(__key, bkey(geo, node, i), geo->keylen);
				return bval(geo, node, i);
			}
			goto miss;
		}
	}
miss:
	// A lower bound of 0 has no predecessor (decrementing it would wrap
	// around to the largest key).
	if (retry_key && !keyzero(geo, retry_key)) {
		longcpy(key, retry_key, geo->keylen);
		retry_key = nullptr;
		goto retry;
	}
	return nullptr;
}

int btree_insert(btree_head *head, const btree_geo *geo, unsigned long *key, void *val, gfp_t gfp)
{
	BUG_ON(!val);
	return btree_insert_level(head, geo, key, val, 1, gfp);
}

void *btree_remove(btree_head *head, const btree_geo *geo, unsigned long *key)
{
	if (head->height == 0)
		return nullptr;
	return btree_remove_level(head, geo, key, 1);
}

int btree_merge(btree_head *target, btree_head *victim, const btree_geo *geo, gfp_t gfp)
{
	unsigned long key[2 * LONG_PER_U64 + 1];
	BUG_ON(target == victim);

	if (!target->node) {
		target->node = victim->node;
		target->height = victim->height;
		btree_init_fields(victim);
		return 0;
	}
	for (;;) {
		if (!btree_last(victim, geo, key))
			break;
		void *val = btree_lookup(victim, geo, key);
		int err = btree_insert(target, geo, key, val, gfp);
		if (err)
			return err;
		btree_remove(victim, geo, key);
	}
	return 0;
}

void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func)
{
	auto func = reinterpret_cast<void (*)(void *, unsigned long, unsigned long, size_t)>(__func);
	func(elem, opaque, *key, index);
}

void visitor32(void *elem, unsigned long opaque, unsigned long *__key, size_t index, void *__func)
{
	auto func = reinterpret_cast<void (*)(void *, unsigned long, u32, size_t)>(__func);
	func(elem, opaque, static_cast<u32>(*__key), index);
}

void visitor64(void *elem, unsigned long opaque, unsigned long *__key, size_t index, void *__func)
{
	auto func = reinterpret_cast<void (*)(void *, unsigned long, u64, size_t)>(__func);
	func(elem, opaque, *__key, index);
}

void visitor128(void *elem, unsigned long opaque, unsigned long *__key, size_t index, void *__func)
{
	auto func = reinterpret_cast<void (*)(void *, unsigned long, u64, u64, size_t)>(__func);
	func(elem, opaque, __key[0], __key[1], index);
}

size_t btree_visitor(btree_head *head, const btree_geo *geo, unsigned long opaque, visitor_t func,
		     void *func2)
{
	if (!func2)
		func = empty_visitor;
	if (!head->node)
		return 0;
	return __btree_for_each(head, geo, head->node, opaque, func, func2, 0, head->height, 0);
}

size_t btree_grim_visitor(btree_head *head, const btree_geo *geo, unsigned long opaque,
			  visitor_t func, void *func2)
{
	if (!func2)
		func = empty_visitor;
	size_t count = 0;
	if (head->node)
		count = __btree_for_each(head, geo, head->node, opaque, func, func2, 1, head->height, 0);
	btree_init_fields(head);
	return count;
}

int btree_module_init()
{
	if (!btree_cachep)
		btree_cachep = kmem_cache_create("btree_node", NODESIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
	return 0;
}
device_initcall(btree_module_init);

void btree_module_exit()
{
	kmem_cache_destroy(btree_cachep);
	btree_cachep = nullptr;
}
