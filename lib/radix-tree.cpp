// The radix tree: node allocation and preloading, growing and shrinking,
// insertion, lookup, replacement, removal, tags and chunked iteration, and
// the free-slot search of IDR mode.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/idr.h>
#include <korva/locallock.h>
#include <korva/radix-tree.h>
#include <korva/slab.h>
#include <korva/string.h>

constexpr unsigned IDR_FREE = 0;

namespace {

// Nodes of a full tree of each height; entries 0, 1 and 65 first.
constexpr unsigned long maxindex_of_height(unsigned height)
{
	unsigned width = height * RADIX_TREE_MAP_SHIFT;
	if (width >= RADIX_TREE_INDEX_BITS)
		return ~0ul;
	return width == 0 ? 0ul : ~0ul >> (RADIX_TREE_INDEX_BITS - width);
}
struct maxnodes_table {
	unsigned long v[RADIX_TREE_MAX_PATH + 1];
	constexpr maxnodes_table() : v()
	{
		for (unsigned i = 0; i <= RADIX_TREE_MAX_PATH; i++)
			for (unsigned j = i; j > 0; j--)
				v[i] += maxindex_of_height(j - 1) + 1;
	}
};
constexpr maxnodes_table height_to_maxnodes;
static_assert(height_to_maxnodes.v[0] == 0 && height_to_maxnodes.v[1] == 1 &&
	      height_to_maxnodes.v[2] == 65);

kmem_cache *radix_tree_node_cachep;

} // namespace

struct radix_tree_preload {
	unsigned nr;
	radix_tree_node *nodes; // linked through ->parent
};

// Each CPU's pool of spare nodes and spare IDA bitmap. The pool is used
// only under this CPU's local lock, which pins its holder to the CPU: a
// preload that succeeded keeps the lock until its end, so no other task of
// the CPU can drain the pool in between. The spare bitmap is installed and
// taken by atomic exchanges on the slot of whichever CPU the task runs on.
static DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);
static DEFINE_LOCAL_IRQ_LOCK(radix_tree_preloads_lock);
static DEFINE_PER_CPU(ida_bitmap *, ida_bitmap_spare);

namespace {

struct radix_tree_preload *this_cpu_preload() { return this_cpu_ptr(&radix_tree_preloads); }
ida_bitmap **this_cpu_ida_bitmap() { return this_cpu_ptr(&ida_bitmap_spare); }
void preloads_lock() { local_lock(radix_tree_preloads_lock); }
void preloads_unlock()
{
	// An end without its preload would release another task's hold.
	if (WARN_ON_ONCE(this_cpu_ptr(&radix_tree_preloads_lock)->owner != current))
		return;
	local_unlock(radix_tree_preloads_lock);
}

inline bool gfpflags_allow_blocking(gfp_t gfp) { return gfp & __GFP_DIRECT_RECLAIM; }
inline bool in_interrupt() { return false; }

inline void *node_to_entry(void *ptr)
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(ptr) | RADIX_TREE_INTERNAL_NODE);
}
inline radix_tree_node *entry_to_node(void *ptr)
{
	return reinterpret_cast<radix_tree_node *>(reinterpret_cast<unsigned long>(ptr) & ~RADIX_TREE_INTERNAL_NODE);
}

// A sibling entry points (with the internal bit) into its own node's slots.
inline bool is_sibling_entry(const radix_tree_node *parent, void *entry)
{
	auto p = reinterpret_cast<unsigned long>(entry);
	auto lo = reinterpret_cast<unsigned long>(&parent->slots[0]);
	auto hi = reinterpret_cast<unsigned long>(&parent->slots[RADIX_TREE_MAP_SIZE]);
	return lo <= p && p < hi;
}

inline unsigned long get_slot_offset(const radix_tree_node *parent, void **slot)
{
	return parent ? static_cast<unsigned long>(slot - parent->slots) : 0;
}

inline gfp_t root_gfp_mask(const radix_tree_root *root) { return root->gfp_mask & 0x7ffff0u; }

inline void tag_set(radix_tree_node *node, unsigned tag, unsigned offset)
{
	node->tags[tag][0] |= 1ul << offset;
}
inline void tag_clear(radix_tree_node *node, unsigned tag, unsigned offset)
{
	node->tags[tag][0] &= ~(1ul << offset);
}
inline bool tag_get(const radix_tree_node *node, unsigned tag, unsigned offset)
{
	return (node->tags[tag][0] >> offset) & 1;
}
inline void root_tag_set(radix_tree_root *root, unsigned tag) { root->gfp_mask |= 1u << (tag + ROOT_TAG_SHIFT); }
inline void root_tag_clear(radix_tree_root *root, unsigned tag) { root->gfp_mask &= ~(1u << (tag + ROOT_TAG_SHIFT)); }
inline void root_tag_clear_all(radix_tree_root *root) { root->gfp_mask &= (1u << ROOT_TAG_SHIFT) - 1; }
inline bool root_tag_get(const radix_tree_root *root, unsigned tag)
{
	return root->gfp_mask & (1u << (tag + ROOT_TAG_SHIFT));
}
inline unsigned root_tags_get(const radix_tree_root *root) { return root->gfp_mask >> ROOT_TAG_SHIFT; }
inline bool is_idr(const radix_tree_root *root) { return root->gfp_mask & ROOT_IS_IDR; }
inline bool any_tag_set(const radix_tree_node *node, unsigned tag) { return node->tags[tag][0] != 0; }
inline void all_tag_set(radix_tree_node *node, unsigned tag) { node->tags[tag][0] = ~0ul; }

inline unsigned long radix_tree_find_next_bit(const radix_tree_node *node, unsigned tag, unsigned long offset)
{
	if (offset >= RADIX_TREE_MAP_SIZE)
		return RADIX_TREE_MAP_SIZE;
	unsigned long tmp = node->tags[tag][0] >> offset;
	return tmp ? __builtin_ctzl(tmp) + offset : RADIX_TREE_MAP_SIZE;
}

inline unsigned iter_offset(const radix_tree_iter *iter)
{
	return (iter->index >> iter->shift) & RADIX_TREE_MAP_MASK;
}

// The largest index under a node of this shift (all ones from shift 58 up).
inline unsigned long shift_maxindex(unsigned shift) { return (static_cast<unsigned long>(RADIX_TREE_MAP_SIZE) << shift) - 1; }
inline unsigned long node_maxindex(const radix_tree_node *node) { return shift_maxindex(node->shift); }

inline unsigned long next_index(unsigned long index, const radix_tree_node *node, unsigned long offset)
{
	return (index & ~node_maxindex(node)) + (offset << node->shift);
}

unsigned radix_tree_descend(const radix_tree_node *parent, void **nodep, unsigned long index)
{
	unsigned offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
	void *entry = READ_ONCE(parent->slots[offset]);
	if (radix_tree_is_internal_node(entry) && is_sibling_entry(parent, entry)) {
		void **sibentry = reinterpret_cast<void **>(entry_to_node(entry));
		offset = get_slot_offset(parent, sibentry);
		entry = READ_ONCE(*sibentry);
	}
	*nodep = entry;
	return offset;
}

unsigned radix_tree_load_root(const radix_tree_root *root, void **nodep, unsigned long *maxindex)
{
	void *node = READ_ONCE(root->rnode);
	*nodep = node;
	if (likely(radix_tree_is_internal_node(node))) {
		radix_tree_node *n = entry_to_node(node);
		*maxindex = node_maxindex(n);
		return n->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

void radix_tree_node_ctor(void *arg)
{
	auto *node = static_cast<radix_tree_node *>(arg);
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

// start_kernel creates the cache; host programs have no start-up and get it
// at first use.
kmem_cache *node_cache()
{
	if (unlikely(!radix_tree_node_cachep))
		radix_tree_init();
	return radix_tree_node_cachep;
}

radix_tree_node *radix_tree_node_alloc(gfp_t gfp_mask, radix_tree_node *parent, radix_tree_root *root,
				       unsigned shift, unsigned offset, unsigned count,
				       unsigned exceptional)
{
	radix_tree_node *ret = nullptr;

	// Callers that cannot block take nodes from the preload pool when the
	// cache has none at hand, so that an insertion under a lock succeeds.
	if (!gfpflags_allow_blocking(gfp_mask) && !in_interrupt()) {
		ret = static_cast<radix_tree_node *>(kmem_cache_alloc(node_cache(), gfp_mask | __GFP_NOWARN));
		if (!ret) {
			preloads_lock();
			struct radix_tree_preload *rtp = this_cpu_preload();
			if (rtp->nr) {
				ret = rtp->nodes;
				rtp->nodes = ret->parent;
				rtp->nr--;
			}
			preloads_unlock();
		}
	} else {
		ret = static_cast<radix_tree_node *>(kmem_cache_alloc(node_cache(), gfp_mask));
	}
	BUG_ON(radix_tree_is_internal_node(ret));
	if (ret) {
		ret->shift = shift;
		ret->offset = offset;
		ret->count = count;
		ret->exceptional = exceptional;
		ret->parent = parent;
		ret->root = root;
	}
	return ret;
}

void radix_tree_node_rcu_free(rcu_head *head)
{
	radix_tree_node *node = container_of(head, radix_tree_node, rcu_head);
	// Nodes go back to the cache in their constructed state.
	memset(node->slots, 0, sizeof(node->slots));
	memset(node->tags, 0, sizeof(node->tags));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

inline void radix_tree_node_free(radix_tree_node *node) { call_rcu(&node->rcu_head, radix_tree_node_rcu_free); }

// Fills this CPU's pool to nr nodes. Returns 0 with the preload lock held,
// or -ENOMEM without it.
int __radix_tree_preload(gfp_t gfp_mask, unsigned nr)
{
	gfp_mask &= ~__GFP_ACCOUNT;
	preloads_lock();
	struct radix_tree_preload *rtp = this_cpu_preload();
	while (rtp->nr < nr) {
		preloads_unlock();
		auto *node = static_cast<radix_tree_node *>(kmem_cache_alloc(node_cache(), gfp_mask));
		if (!node)
			return -ENOMEM;
		preloads_lock();
		rtp = this_cpu_preload();
		if (rtp->nr < nr) {
			node->parent = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			kmem_cache_free(radix_tree_node_cachep, node);
		}
	}
	return 0;
}

void radix_tree_free_nodes(void *top)
{
	unsigned offset = 0;
	radix_tree_node *child = entry_to_node(top);

	for (;;) {
		void *entry = child->slots[offset];
		if (radix_tree_is_internal_node(entry) && entry != RADIX_TREE_RETRY &&
		    !is_sibling_entry(child, entry)) {
			child = entry_to_node(entry);
			offset = 0;
			continue;
		}
		offset++;
		while (offset == RADIX_TREE_MAP_SIZE) {
			radix_tree_node *old = child;
			offset = child->offset + 1;
			child = child->parent;
			WARN_ON_ONCE(!list_empty(&old->private_list));
			radix_tree_node_free(old);
			if (old == entry_to_node(top))
				return;
		}
	}
}

// Grows the tree upward until index fits; returns the new top shift + 6.
int radix_tree_extend(radix_tree_root *root, gfp_t gfp, unsigned long index, unsigned shift)
{
	unsigned maxshift = shift;
	while (index > shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	void *entry = READ_ONCE(root->rnode);
	if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
		goto out;

	do {
		radix_tree_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
		if (!node)
			return -ENOMEM;

		if (is_idr(root)) {
			all_tag_set(node, IDR_FREE);
			if (!root_tag_get(root, IDR_FREE)) {
				tag_clear(node, IDR_FREE, 0);
				root_tag_set(root, IDR_FREE);
			}
		} else {
			for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
				if (root_tag_get(root, tag))
					tag_set(node, tag, 0);
		}

		BUG_ON(shift > 64);
		if (radix_tree_is_internal_node(entry))
			entry_to_node(entry)->parent = node;
		else if (radix_tree_exceptional_entry(entry))
			node->exceptional = 1;
		node->slots[0] = entry;
		entry = node_to_entry(node);
		rcu_assign_pointer(root->rnode, entry);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
out:
	return maxshift + RADIX_TREE_MAP_SHIFT;
}

bool radix_tree_shrink(radix_tree_root *root, radix_tree_update_node_t update_node)
{
	bool shrunk = false;

	for (;;) {
		void *top = READ_ONCE(root->rnode);
		if (!radix_tree_is_internal_node(top))
			break;
		radix_tree_node *node = entry_to_node(top);
		if (node->count != 1)
			break;
		void *child = node->slots[0];
		if (!child)
			break;
		// An item may only move to the root slot from a leaf.
		if (!radix_tree_is_internal_node(child) && node->shift)
			break;

		if (radix_tree_is_internal_node(child))
			entry_to_node(child)->parent = nullptr;

		WRITE_ONCE(root->rnode, child);
		if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
			root_tag_clear(root, IDR_FREE);

		node->count = 0;
		// A lock-free reader that already reached the old top restarts.
		if (!radix_tree_is_internal_node(child)) {
			node->slots[0] = RADIX_TREE_RETRY;
			if (update_node)
				update_node(node);
		}

		WARN_ON_ONCE(!list_empty(&node->private_list));
		radix_tree_node_free(node);
		shrunk = true;
	}
	return shrunk;
}

bool delete_node(radix_tree_root *root, radix_tree_node *node, radix_tree_update_node_t update_node)
{
	bool deleted = false;

	do {
		if (node->count) {
			if (node_to_entry(node) == READ_ONCE(root->rnode))
				deleted |= radix_tree_shrink(root, update_node);
			return deleted;
		}

		radix_tree_node *parent = node->parent;
		if (parent) {
			parent->slots[node->offset] = nullptr;
			parent->count--;
		} else {
			if (!is_idr(root))
				root_tag_clear_all(root);
			WRITE_ONCE(root->rnode, nullptr);
		}

		WARN_ON_ONCE(!list_empty(&node->private_list));
		radix_tree_node_free(node);
		deleted = true;
		node = parent;
	} while (node);

	return deleted;
}

int insert_entries(radix_tree_node *node, void **slot, void *item, unsigned order)
{
	unsigned n = 1, offset = 0;
	if (node) {
		if (order > node->shift)
			n = 1u << (order - node->shift);
		offset = get_slot_offset(node, slot);
	}
	if (n > 1) {
		offset &= ~(n - 1);
		slot = &node->slots[offset];
	}

	for (unsigned i = 0; i < n; i++)
		if (slot[i])
			return -EEXIST;

	void *sibling = node_to_entry(slot);
	for (unsigned i = 0; i < n; i++)
		rcu_assign_pointer(slot[i], i ? sibling : item);
	if (node) {
		node->count += n;
		if (radix_tree_exceptional_entry(item))
			node->exceptional += n;
	}
	return n;
}

// Clears the sibling slots that follow a multi-order entry being removed,
// or updates their exceptional accounting.
void replace_sibling_entries(radix_tree_node *node, void **slot, int count, int exceptional)
{
	void *ptr = node_to_entry(slot);
	unsigned offset = get_slot_offset(node, slot) + 1;

	while (offset < RADIX_TREE_MAP_SIZE) {
		if (node->slots[offset] != ptr)
			break;
		if (count < 0) {
			node->slots[offset] = nullptr;
			node->count--;
		}
		node->exceptional += exceptional;
		offset++;
	}
}

void replace_slot(void **slot, void *item, radix_tree_node *node, int count, int exceptional)
{
	if (WARN_ON_ONCE(radix_tree_is_internal_node(item)))
		return;

	if (node && (count || exceptional)) {
		node->count += count;
		node->exceptional += exceptional;
		replace_sibling_entries(node, slot, count, exceptional);
	}
	rcu_assign_pointer(*slot, item);
}

bool node_tag_get(const radix_tree_root *root, const radix_tree_node *node, unsigned tag, unsigned offset)
{
	if (node)
		return tag_get(node, tag, offset);
	return root_tag_get(root, tag);
}

// In IDR mode a slot whose free tag is clear is allocated even when it
// holds NULL, so storing into it changes no count.
int calculate_count(radix_tree_root *root, radix_tree_node *node, void **slot, void *item, void *old)
{
	if (is_idr(root)) {
		unsigned offset = get_slot_offset(node, slot);
		bool free = node_tag_get(root, node, IDR_FREE, offset);
		if (!free)
			return 0;
		if (!old)
			return 1;
	}
	return !!item - !!old;
}

void node_tag_clear(radix_tree_root *root, radix_tree_node *node, unsigned tag, unsigned offset)
{
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

void node_tag_set(radix_tree_root *root, radix_tree_node *node, unsigned tag, unsigned offset)
{
	while (node) {
		if (tag_get(node, tag, offset))
			return;
		tag_set(node, tag, offset);
		offset = node->offset;
		node = node->parent;
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
}

void set_iter_tags(radix_tree_iter *iter, const radix_tree_node *node, unsigned offset, unsigned tag)
{
	if (!node) {
		iter->tags = 1;
		return;
	}
	iter->tags = node->tags[tag][0] >> offset;
}

// Whether the iterator's index still lies in its chunk. The chunk at the top
// of the index space ends with next_index 0; the index reaches it only by
// wrapping to 0.
inline bool iter_in_chunk(const radix_tree_iter *iter)
{
	return iter->index < iter->next_index || (!iter->next_index && iter->index);
}

// Steps past the sibling slots that follow an entry. Empty slots are passed
// over as well unless stop_at_hole is set: a contiguous walk ends at a hole,
// and a resumed walk must restart right there.
void **skip_siblings(void **nodep, void **slot, radix_tree_iter *iter, bool stop_at_hole)
{
	while (iter_in_chunk(iter)) {
		*nodep = READ_ONCE(*slot);
		if (*nodep && !is_sibling_entry(iter->node, *nodep))
			return slot;
		if (!*nodep && stop_at_hole)
			break;
		slot++;
		iter->index = __radix_tree_iter_add(iter, 1);
		iter->tags >>= 1;
	}
	*nodep = nullptr;
	return nullptr;
}

bool __radix_tree_delete(radix_tree_root *root, radix_tree_node *node, void **slot)
{
	void *old = READ_ONCE(*slot);
	int exceptional = radix_tree_exceptional_entry(old) ? -1 : 0;
	unsigned offset = get_slot_offset(node, slot);

	if (is_idr(root))
		node_tag_set(root, node, IDR_FREE, offset);
	else
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);

	replace_slot(slot, nullptr, node, -1, exceptional);
	return node && delete_node(root, node, nullptr);
}

} // namespace

void radix_tree_init()
{
	if (radix_tree_node_cachep)
		return;
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
	// The processor-hotplug state "lib/radix:dead" (radix_tree_cpu_dead)
	// is registered once secondary processors can go away.
}

int radix_tree_cpu_dead(unsigned int cpu)
{
	struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
	while (rtp->nr) {
		radix_tree_node *node = rtp->nodes;
		rtp->nodes = node->parent;
		kmem_cache_free(radix_tree_node_cachep, node);
		rtp->nr--;
	}
	kfree(__atomic_exchange_n(per_cpu_ptr(&ida_bitmap_spare, cpu), nullptr, __ATOMIC_SEQ_CST));
	return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
	return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
	if (gfpflags_allow_blocking(gfp_mask))
		return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
	preloads_lock();
	return 0;
}

int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order)
{
	if (!gfpflags_allow_blocking(gfp_mask)) {
		preloads_lock();
		return 0;
	}
	unsigned long nr_subtrees = 1ul << order;
	unsigned subtree_height = 0;
	for (; nr_subtrees > RADIX_TREE_MAP_SIZE; subtree_height++)
		nr_subtrees >>= RADIX_TREE_MAP_SHIFT;
	unsigned long nr_nodes = nr_subtrees * height_to_maxnodes.v[subtree_height];
	nr_nodes += RADIX_TREE_PRELOAD_SIZE - subtree_height;
	return __radix_tree_preload(gfp_mask, static_cast<unsigned>(nr_nodes));
}

void radix_tree_preload_end() { preloads_unlock(); }

int __radix_tree_create(radix_tree_root *root, unsigned long index, unsigned order,
			radix_tree_node **nodep, void ***slotp)
{
	radix_tree_node *node = nullptr;
	void *child;
	void **slot = &root->rnode;
	unsigned long maxindex;
	unsigned offset = 0;
	unsigned long max = index | ((1ul << order) - 1);
	gfp_t gfp = root_gfp_mask(root);

	unsigned shift = radix_tree_load_root(root, &child, &maxindex);

	// A multi-order entry never sits in the root slot.
	if (order > 0 && max == ((1ul << order) - 1))
		max++;
	if (max > maxindex) {
		int error = radix_tree_extend(root, gfp, max, shift);
		if (error < 0)
			return error;
		shift = error;
		child = READ_ONCE(root->rnode);
	}

	while (shift > order) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (!child) {
			radix_tree_node *n = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!n)
				return -ENOMEM;
			child = node_to_entry(n);
			rcu_assign_pointer(*slot, child);
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child) || child == RADIX_TREE_RETRY) {
			// An item, or a split entry not yet filled, already covers index.
			break;
		}
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);
		slot = &node->slots[offset];
	}

	if (nodep)
		*nodep = node;
	if (slotp)
		*slotp = slot;
	return 0;
}

int __radix_tree_insert(radix_tree_root *root, unsigned long index, unsigned order, void *item)
{
	radix_tree_node *node;
	void **slot;

	BUG_ON(radix_tree_is_internal_node(item));

	int error = __radix_tree_create(root, index, order, &node, &slot);
	if (error)
		return error;
	error = insert_entries(node, slot, item, order);
	if (error < 0)
		return error;

	if (node) {
		unsigned offset = get_slot_offset(node, slot);
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			BUG_ON(tag_get(node, tag, offset));
	} else {
		BUG_ON(root_tags_get(root));
	}
	return 0;
}

void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index, radix_tree_node **nodep,
			  void ***slotp)
{
	radix_tree_node *parent;
	void *node;
	void **slot;
	unsigned long maxindex;

restart:
	parent = nullptr;
	slot = const_cast<void **>(&root->rnode);
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		if (node == RADIX_TREE_RETRY)
			goto restart;
		parent = entry_to_node(node);
		unsigned offset = radix_tree_descend(parent, &node, index);
		slot = parent->slots + offset;
	}

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index)
{
	void **slot;
	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

void *radix_tree_lookup(const radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item,
			  radix_tree_update_node_t update_node)
{
	void *old = READ_ONCE(*slot);
	int exceptional = !!radix_tree_exceptional_entry(item) - !!radix_tree_exceptional_entry(old);
	int count = calculate_count(root, node, slot, item, old);

	// Count changes need a node to account against, unless in the root slot.
	WARN_ON_ONCE(!node && slot != &root->rnode && (count || exceptional));
	replace_slot(slot, item, node, count, exceptional);

	if (!node)
		return;
	if (update_node)
		update_node(node);
	delete_node(root, node, update_node);
}

void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item)
{
	__radix_tree_replace(root, nullptr, slot, item, nullptr);
}

void radix_tree_iter_replace(radix_tree_root *root, const radix_tree_iter *iter, void **slot, void *item)
{
	__radix_tree_replace(root, iter->node, slot, item, nullptr);
}

void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag)
{
	void *node;
	unsigned long maxindex;

	radix_tree_load_root(root, &node, &maxindex);
	BUG_ON(index > maxindex);

	while (radix_tree_is_internal_node(node)) {
		radix_tree_node *parent = entry_to_node(node);
		unsigned offset = radix_tree_descend(parent, &node, index);
		BUG_ON(!node);
		if (!tag_get(parent, tag, offset))
			tag_set(parent, tag, offset);
	}
	BUG_ON(!node);

	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return node;
}

void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag)
{
	void *node;
	radix_tree_node *parent = nullptr;
	unsigned long maxindex;
	unsigned offset = 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
	}
	if (node)
		node_tag_clear(root, parent, tag, offset);
	return node;
}

int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag)
{
	void *node;
	unsigned long maxindex;

	if (!root_tag_get(root, tag))
		return 0;
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return 0;

	while (radix_tree_is_internal_node(node)) {
		radix_tree_node *parent = entry_to_node(node);
		unsigned offset = radix_tree_descend(parent, &node, index);
		if (!tag_get(parent, tag, offset))
			return 0;
		if (node == RADIX_TREE_RETRY)
			break;
	}
	return 1;
}

void radix_tree_iter_tag_set(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag)
{
	node_tag_set(root, iter->node, tag, iter_offset(iter));
}

void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag)
{
	node_tag_clear(root, iter->node, tag, iter_offset(iter));
}

int radix_tree_tagged(const radix_tree_root *root, unsigned int tag) { return root_tag_get(root, tag); }

void **__radix_tree_next_slot(void **slot, radix_tree_iter *iter, unsigned flags)
{
	unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
	void *node;

	slot = skip_siblings(&node, slot, iter, flags & RADIX_TREE_ITER_CONTIG);
	if (!slot && !iter->index) {
		// The siblings ran to the largest index and the index wrapped:
		// an index of 0 would restart the walk, leave one that ends it.
		iter->index = ~0ul;
		return nullptr;
	}
	if (!slot && (flags & RADIX_TREE_ITER_CONTIG) && iter_in_chunk(iter)) {
		// Stopped at a hole inside the chunk: no next chunk either.
		iter->next_index = 0;
		return nullptr;
	}

	while (radix_tree_is_internal_node(node)) {
		unsigned offset;
		if (node == RADIX_TREE_RETRY)
			return slot;
		radix_tree_node *n = entry_to_node(node);
		iter->node = n;
		iter->shift = n->shift;

		if (flags & RADIX_TREE_ITER_TAGGED) {
			offset = radix_tree_find_next_bit(n, tag, 0);
			if (offset == RADIX_TREE_MAP_SIZE)
				return nullptr;
			slot = &n->slots[offset];
			iter->index = __radix_tree_iter_add(iter, offset);
			set_iter_tags(iter, n, offset, tag);
			node = READ_ONCE(*slot);
		} else {
			offset = 0;
			slot = &n->slots[0];
			for (;;) {
				node = READ_ONCE(*slot);
				if (node)
					break;
				slot++;
				offset++;
				if (offset == RADIX_TREE_MAP_SIZE)
					return nullptr;
			}
			iter->index = __radix_tree_iter_add(iter, offset);
		}
		if ((flags & RADIX_TREE_ITER_CONTIG) && offset > 0) {
			iter->next_index = 0;
			return nullptr;
		}
		// Lower the chunk end to the child's; 0 stands for the end of
		// the index space on either side.
		unsigned long next = (iter->index | shift_maxindex(iter->shift)) + 1;
		if (next - 1 < iter->next_index - 1)
			iter->next_index = next;
	}
	return slot;
}

void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter)
{
	void *node;
	slot++;
	iter->index = __radix_tree_iter_add(iter, 1);
	if (iter->index)
		skip_siblings(&node, slot, iter, true);
	iter->tags = 0;
	if (!iter->index) {
		// Nothing follows the largest index: leave the walk wrapped
		// (next_index 0 with a non-zero index) so that it ends. The
		// index is the largest one so that the caller's step through
		// the rest of the chunk finds nothing left to step over.
		iter->index = ~0ul;
		iter->next_index = 0;
		return nullptr;
	}
	iter->next_index = iter->index;
	return nullptr;
}

void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned flags)
{
	unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
	radix_tree_node *node;
	void *child;
	unsigned long index, offset, maxindex;

	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
		return nullptr;

	// next_index wraps to 0 only after the largest index was visited.
	index = iter->next_index;
	if (!index && iter->index)
		return nullptr;

restart:
	radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex)
		return nullptr;
	if (!child)
		return nullptr;

	if (!radix_tree_is_internal_node(child)) {
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		iter->node = nullptr;
		iter->shift = 0;
		return const_cast<void **>(&root->rnode);
	}

	do {
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);

		if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
			// A hole.
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;
			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = radix_tree_find_next_bit(node, tag, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE) {
					void *slot = READ_ONCE(node->slots[offset]);
					if (radix_tree_is_internal_node(slot) && is_sibling_entry(node, slot))
						continue;
					if (slot)
						break;
				}
			}
			index &= ~node_maxindex(node);
			index += offset << node->shift;
			if (!index) // wrapped past the largest index
				return nullptr;
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = READ_ONCE(node->slots[offset]);
		}

		if (!child)
			goto restart;
		if (child == RADIX_TREE_RETRY)
			break;
	} while (radix_tree_is_internal_node(child));

	iter->index = (index & ~node_maxindex(node)) | (offset << node->shift);
	iter->next_index = (index | node_maxindex(node)) + 1;
	iter->node = node;
	iter->shift = node->shift;
	if (flags & RADIX_TREE_ITER_TAGGED)
		set_iter_tags(iter, node, offset, tag);
	return node->slots + offset;
}

// The gang lookups: a walk with the given iteration flags (0 or tagged),
// collecting entries or slots. An entry that turns out to be a node was
// moved by a concurrent change: the chunk is looked up again.
static unsigned int gang_lookup_entries(const radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned flags)
{
	radix_tree_iter iter;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;
	for (void **slot = radix_tree_iter_init(&iter, first_index);
	     slot || (slot = radix_tree_next_chunk(root, &iter, flags));
	     slot = radix_tree_next_slot(slot, &iter, flags)) {
		results[ret] = READ_ONCE(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

static unsigned int gang_lookup_slots(const radix_tree_root *root, void ***results,
				      unsigned long *indices, unsigned long first_index,
				      unsigned int max_items, unsigned flags)
{
	radix_tree_iter iter;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;
	for (void **slot = radix_tree_iter_init(&iter, first_index);
	     slot || (slot = radix_tree_next_chunk(root, &iter, flags));
	     slot = radix_tree_next_slot(slot, &iter, flags)) {
		results[ret] = slot;
		if (indices)
			indices[ret] = iter.index;
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items)
{
	return gang_lookup_entries(root, results, first_index, max_items, 0);
}

unsigned int radix_tree_gang_lookup_slot(const radix_tree_root *root, void ***results,
					 unsigned long *indices, unsigned long first_index,
					 unsigned int max_items)
{
	return gang_lookup_slots(root, results, indices, first_index, max_items, 0);
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag)
{
	return gang_lookup_entries(root, results, first_index, max_items,
				   RADIX_TREE_ITER_TAGGED | tag);
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag)
{
	return gang_lookup_slots(root, results, nullptr, first_index, max_items,
				 RADIX_TREE_ITER_TAGGED | tag);
}

void __radix_tree_delete_node(radix_tree_root *root, radix_tree_node *node,
			      radix_tree_update_node_t update_node)
{
	delete_node(root, node, update_node);
}

void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot)
{
	// A freed node ends the chunk: continue with a fresh one. In the last
	// chunk of the index space there is none, and an index of 0 would
	// restart the walk: leave one that ends it.
	if (__radix_tree_delete(root, iter->node, slot))
		iter->index = iter->next_index ? iter->next_index : ~0ul;
}

void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item)
{
	radix_tree_node *node = nullptr;
	void **slot = nullptr;

	void *entry = __radix_tree_lookup(root, index, &node, &slot);
	if (!slot)
		return nullptr;
	if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, get_slot_offset(node, slot))))
		return nullptr;
	if (item && entry != item)
		return nullptr;

	__radix_tree_delete(root, node, slot);
	return entry;
}

void *radix_tree_delete(radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}

void radix_tree_clear_tags(radix_tree_root *root, radix_tree_node *node, void **slot)
{
	if (node) {
		unsigned offset = get_slot_offset(node, slot);
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);
	} else {
		root_tag_clear_all(root);
	}
}

namespace {

// Walks to the entry at index like __radix_tree_lookup, but takes a retry
// entry as the entry itself: under the writer's lock it can only be a split
// entry the caller has not filled yet, and restarting would never end.
void *lookup_entry(radix_tree_root *root, unsigned long index, radix_tree_node **nodep, void ***slotp)
{
	radix_tree_node *parent = nullptr;
	void **slot = &root->rnode;
	void *entry;
	unsigned long maxindex;

	radix_tree_load_root(root, &entry, &maxindex);
	if (index > maxindex)
		return nullptr;
	while (radix_tree_is_internal_node(entry) && entry != RADIX_TREE_RETRY) {
		parent = entry_to_node(entry);
		slot = &parent->slots[radix_tree_descend(parent, &entry, index)];
	}
	*nodep = parent;
	*slotp = slot;
	return entry;
}

unsigned slot_tags(const radix_tree_node *node, unsigned offset)
{
	unsigned tags = 0;
	for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		if (tag_get(node, tag, offset))
			tags |= 1u << tag;
	return tags;
}

void set_slot_tags(radix_tree_node *node, unsigned offset, unsigned tags)
{
	for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
		if (tags & (1u << tag))
			tag_set(node, tag, offset);
		else
			tag_clear(node, tag, offset);
	}
}

// Fills all slots of a fresh node with retry entries of 2^order indices;
// only the first slot of each entry carries the tags, as after insertion.
void fill_retry_entries(radix_tree_node *node, unsigned order, unsigned tags)
{
	unsigned n = 1u << (order - node->shift);
	unsigned long heads = 0;
	for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
		if (i % n) {
			node->slots[i] = node_to_entry(&node->slots[i - i % n]);
		} else {
			node->slots[i] = RADIX_TREE_RETRY;
			heads |= 1ul << i;
		}
	}
	for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		node->tags[tag][0] = (tags & (1u << tag)) ? heads : 0;
	node->count = RADIX_TREE_MAP_SIZE;
}

// Builds, from nodes taken off *spare, the full subtree that replaces one
// slot of the entry being split. Nothing here is reachable by readers until
// the caller publishes the returned node.
radix_tree_node *build_split_subtree(radix_tree_root *root, radix_tree_node *parent, unsigned offset,
				     unsigned order, unsigned tags, radix_tree_node **spare)
{
	radix_tree_node *node = *spare;
	*spare = node->parent;
	node->shift = parent->shift - RADIX_TREE_MAP_SHIFT;
	node->offset = offset;
	node->exceptional = 0;
	node->parent = parent;
	node->root = root;

	if (node->shift <= order) {
		fill_retry_entries(node, order, tags);
		return node;
	}
	for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
		radix_tree_node *child = build_split_subtree(root, node, i, order, tags, spare);
		node->slots[i] = node_to_entry(child);
	}
	for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		node->tags[tag][0] = (tags & (1u << tag)) ? ~0ul : 0;
	node->count = RADIX_TREE_MAP_SIZE;
	return node;
}

} // namespace

int radix_tree_split_preload(unsigned old_order, unsigned new_order, gfp_t gfp_mask)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
	BUG_ON(new_order >= old_order);

	// Every slot of the old entry becomes a full subtree down to the level
	// that holds entries of new_order.
	unsigned layers = old_order / RADIX_TREE_MAP_SHIFT - new_order / RADIX_TREE_MAP_SHIFT;
	unsigned long nr = 0;
	for (unsigned i = 0; i < layers && nr <= UINT_MAX; i++)
		nr = nr * RADIX_TREE_MAP_SIZE + 1;
	unsigned slots = old_order % RADIX_TREE_MAP_SHIFT;
	// A count that does not fit is asked for in full rather than wrapped
	// into a small one that would leave the split short of nodes.
	nr = nr > (UINT_MAX >> slots) ? UINT_MAX : nr << slots;
	return __radix_tree_preload(gfp_mask, static_cast<unsigned>(nr));
}

int radix_tree_join(radix_tree_root *root, unsigned long index, unsigned order, void *item)
{
	radix_tree_node *node;
	void **slot;

	BUG_ON(radix_tree_is_internal_node(item));
	if (order >= RADIX_TREE_INDEX_BITS)
		return -EINVAL;

	int error = __radix_tree_create(root, index, order, &node, &slot);
	if (error)
		return error;

	if (!node) {
		// Index 0 alone in the root slot; its root tags stay with it.
		if (!item && !is_idr(root))
			root_tag_clear_all(root);
		rcu_assign_pointer(root->rnode, item);
		return 0;
	}

	// The range must hold whole entries: one that is larger than the range
	// also covers indices outside it, and those must keep their entry.
	if (node->shift > order)
		return -EINVAL;
	unsigned n = 1u << (order - node->shift);
	unsigned offset = (index >> node->shift) & RADIX_TREE_MAP_MASK & ~(n - 1);
	void **first = &node->slots[offset];
	if (is_sibling_entry(node, first[0]) ||
	    (offset + n < RADIX_TREE_MAP_SIZE && is_sibling_entry(node, first[n])))
		return -EINVAL;

	unsigned tags = 0;
	int count = 0, exceptional = 0;
	for (unsigned i = 0; i < n; i++) {
		void *old = first[i];
		tags |= slot_tags(node, offset + i);
		if (!old)
			continue;
		count--;
		if (is_sibling_entry(node, old))
			old = *reinterpret_cast<void **>(entry_to_node(old));
		if (radix_tree_exceptional_entry(old))
			exceptional--;
	}
	if (item) {
		count += n;
		if (radix_tree_exceptional_entry(item))
			exceptional += n;
	}

	// The first slot goes first, so that a reader following a new sibling
	// entry never meets an old one behind it.
	for (unsigned i = 0; i < n; i++) {
		void *old = first[i];
		rcu_assign_pointer(first[i], i == 0 || !item ? item : node_to_entry(first));
		if (radix_tree_is_internal_node(old) && old != RADIX_TREE_RETRY && !is_sibling_entry(node, old))
			radix_tree_free_nodes(old);
	}
	node->count += count;
	node->exceptional += exceptional;

	if (item) {
		// The node keeps a tag exactly when it had one in the range, so
		// nothing above it changes.
		for (unsigned i = 0; i < n; i++)
			set_slot_tags(node, offset + i, i == 0 ? tags : 0);
	} else {
		for (unsigned i = 0; i < n; i++)
			for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
				node_tag_clear(root, node, tag, offset + i);
	}
	delete_node(root, node, nullptr);
	return 0;
}

int radix_tree_split(radix_tree_root *root, unsigned long index, unsigned order)
{
	radix_tree_node *parent;
	void **slot;

	void *entry = lookup_entry(root, index, &parent, &slot);
	if (!entry || !parent)
		return -ENOENT;

	unsigned offset = get_slot_offset(parent, slot);
	unsigned end = offset + 1;
	while (end < RADIX_TREE_MAP_SIZE && parent->slots[end] == node_to_entry(slot))
		end++;
	unsigned nr = end - offset;
	if (order > parent->shift + ilog2(nr))
		return -EINVAL; // that would swallow neighbouring entries

	unsigned tags = 0;
	for (unsigned i = offset; i < end; i++)
		tags |= slot_tags(parent, i);

	if (order >= parent->shift) {
		// The new entries fit in this node. Each first slot turns into a
		// retry entry before the sibling entries that point at it.
		unsigned n = 1u << (order - parent->shift);
		rcu_assign_pointer(parent->slots[offset], RADIX_TREE_RETRY);
		for (unsigned i = offset; i < end; i++) {
			bool head = (i - offset) % n == 0;
			set_slot_tags(parent, i, head ? tags : 0);
			rcu_assign_pointer(parent->slots[i],
					   head ? RADIX_TREE_RETRY : node_to_entry(&parent->slots[i - (i - offset) % n]));
		}
	} else {
		// Every node is allocated before the tree changes, so that a
		// failure leaves the entry as it was.
		unsigned levels = (parent->shift - order / RADIX_TREE_MAP_SHIFT * RADIX_TREE_MAP_SHIFT) /
				  RADIX_TREE_MAP_SHIFT;
		unsigned long per_slot = 0;
		for (unsigned i = 0; i < levels; i++)
			per_slot = per_slot * RADIX_TREE_MAP_SIZE + 1;
		gfp_t gfp = root_gfp_mask(root);
		radix_tree_node *spare = nullptr;
		for (unsigned long i = 0; i < per_slot * nr; i++) {
			radix_tree_node *node = radix_tree_node_alloc(gfp, nullptr, root, 0, 0, 0, 0);
			if (WARN_ON(!node)) {
				while (spare) {
					node = spare;
					spare = node->parent;
					kmem_cache_free(radix_tree_node_cachep, node);
				}
				return -ENOMEM;
			}
			node->parent = spare;
			spare = node;
		}
		// From the last slot backwards: a reader that still lands on an
		// old sibling entry finds the old entry in the first slot.
		for (unsigned i = end; i-- > offset;) {
			radix_tree_node *child = build_split_subtree(root, parent, i, order, tags, &spare);
			set_slot_tags(parent, i, tags);
			rcu_assign_pointer(parent->slots[i], node_to_entry(child));
		}
	}
	if (radix_tree_exceptional_entry(entry))
		parent->exceptional -= nr;
	return 0;
}

void **idr_get_free(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, unsigned long max)
{
	radix_tree_node *node = nullptr;
	void *child;
	void **slot = &root->rnode;
	unsigned long maxindex, start = iter->next_index;
	unsigned shift, offset = 0;

grow:
	shift = radix_tree_load_root(root, &child, &maxindex);
	if (!radix_tree_tagged(root, IDR_FREE))
		start = kstd::max(start, maxindex + 1);
	if (start > max)
		return ERR_PTR<void *>(-ENOSPC);

	if (start > maxindex) {
		int error = radix_tree_extend(root, gfp, start, shift);
		if (error < 0)
			return ERR_PTR<void *>(error);
		shift = error;
		child = READ_ONCE(root->rnode);
	}

	while (shift) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (!child) {
			radix_tree_node *n = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!n)
				return ERR_PTR<void *>(-ENOMEM);
			all_tag_set(n, IDR_FREE);
			child = node_to_entry(n);
			rcu_assign_pointer(*slot, child);
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, start);
		if (!tag_get(node, IDR_FREE, offset)) {
			offset = radix_tree_find_next_bit(node, IDR_FREE, offset + 1);
			start = next_index(start, node, offset);
			if (start > max || start == 0)
				return ERR_PTR<void *>(-ENOSPC);
			while (offset == RADIX_TREE_MAP_SIZE) {
				offset = node->offset + 1;
				node = node->parent;
				if (!node)
					goto grow;
				shift = node->shift;
			}
			child = READ_ONCE(node->slots[offset]);
		}
		slot = &node->slots[offset];
	}

	iter->index = start;
	if (node)
		iter->next_index = 1 + kstd::min(max, start | node_maxindex(node));
	else
		iter->next_index = 1;
	iter->node = node;
	iter->shift = shift;
	set_iter_tags(iter, node, offset, IDR_FREE);
	return slot;
}

void idr_destroy(idr *idr)
{
	void *node = READ_ONCE(idr->idr_rt.rnode);
	if (radix_tree_is_internal_node(node))
		radix_tree_free_nodes(node);
	idr->idr_rt.rnode = nullptr;
	root_tag_set(&idr->idr_rt, IDR_FREE);
}

void idr_preload(gfp_t gfp_mask)
{
	// The lock is held afterwards in every case, so that the allocation
	// that follows may use whatever the pool holds.
	if (__radix_tree_preload(gfp_mask, IDR_PRELOAD_SIZE))
		preloads_lock();
}

void idr_preload_end() { preloads_unlock(); }

int ida_pre_get(ida *ida, gfp_t gfp)
{
	if (!__radix_tree_preload(gfp, IDA_PRELOAD_SIZE))
		preloads_unlock();

	if (!READ_ONCE(*this_cpu_ida_bitmap())) {
		auto *bitmap = static_cast<ida_bitmap *>(kzalloc(sizeof(ida_bitmap), gfp));
		if (!bitmap)
			return 0;
		ida_bitmap *expected = nullptr;
		if (!__atomic_compare_exchange_n(this_cpu_ida_bitmap(), &expected, bitmap, false,
						 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			kfree(bitmap);
	}
	return 1;
}

ida_bitmap *ida_take_spare_bitmap()
{
	return __atomic_exchange_n(this_cpu_ida_bitmap(), nullptr, __ATOMIC_SEQ_CST);
}
