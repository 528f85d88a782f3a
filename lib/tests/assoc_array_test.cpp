// Associative array: randomized edits against a reference model with keys
// that share long prefixes (shortcuts, splits at chunk boundaries), a shape
// checker run after the edits, and the layouts of the documented cases.
#include <korva/assoc_array_priv.h>
#include <korva/ktest.h>
#include <korva/rcupdate.h>
#include <korva/slab.h>
#include <korva/string.h>
#include "test_prng.h"

namespace {

constexpr int KEY_WORDS = 4;
struct tkey {
	unsigned long w[KEY_WORDS];
};
struct tobj {
	tkey key;
	int id;
	int refs; // the test's own plus one per garbage-collection copy
};

int nr_freed;
// Edits free what they replace after a grace period: wait for those
// callbacks before counting.
int freed()
{
	rcu_barrier();
	return nr_freed;
}

unsigned long key_chunk(const tkey *k, int level)
{
	int i = level / ASSOC_ARRAY_KEY_CHUNK_SIZE;
	return i < KEY_WORDS ? k->w[i] : 0;
}
int key_diff(const tkey *a, const tkey *b)
{
	for (int i = 0; i < KEY_WORDS; i++)
		if (unsigned long x = a->w[i] ^ b->w[i])
			return i * 64 + __builtin_ctzl(x);
	return -1;
}
bool key_eq(const tkey *a, const tkey *b) { return key_diff(a, b) < 0; }

const assoc_array_ops test_ops = {
	[](const void *key, int level) { return key_chunk(static_cast<const tkey *>(key), level); },
	[](const void *obj, int level) {
		return key_chunk(&static_cast<const tobj *>(obj)->key, level);
	},
	[](const void *obj, const void *key) {
		return key_eq(&static_cast<const tobj *>(obj)->key, static_cast<const tkey *>(key));
	},
	[](const void *obj, const void *key) {
		return key_diff(&static_cast<const tobj *>(obj)->key, static_cast<const tkey *>(key));
	},
	[](void *obj) {
		auto *o = static_cast<tobj *>(obj);
		if (--o->refs == 0) {
			nr_freed++;
			kfree(o);
		}
	},
};

tobj *new_obj(const tkey &k, int id)
{
	auto *o = static_cast<tobj *>(kmalloc(sizeof(tobj), GFP_KERNEL));
	o->key = k;
	o->id = id;
	o->refs = 1;
	return o;
}

bool do_insert(assoc_array *a, tobj *o)
{
	assoc_array_edit *edit = assoc_array_insert(a, &test_ops, &o->key, o);
	if (IS_ERR(edit))
		return false;
	assoc_array_apply_edit(edit);
	return true;
}

bool do_delete(assoc_array *a, const tkey &k)
{
	assoc_array_edit *edit = assoc_array_delete(a, &test_ops, &k);
	if (IS_ERR_OR_NULL(edit))
		return false;
	assoc_array_apply_edit(edit);
	return true;
}

// Shape checker. Verifies back pointers and parent slots, branch counts,
// that shortcuts lead to nodes and carry the key bits of every object below
// them, and that metadata sits in the slot of its objects' segment. With
// `compact`, also that no branch of at most 16 objects keeps metadata or a
// shortcut above it (the state after garbage collection).
struct shape {
	const char *fault;
	bool compact;
	int nodes, shortcuts;
};

int seg_at(const tobj *o, int level)
{
	return (key_chunk(&o->key, level) >> (level % 64)) & ASSOC_ARRAY_FAN_MASK;
}

int collect(assoc_array_ptr *p, const tobj **out, int n)
{
	if (!p)
		return n;
	if (assoc_array_ptr_is_leaf(p)) {
		out[n] = static_cast<const tobj *>(assoc_array_ptr_to_leaf(p));
		return n + 1;
	}
	if (assoc_array_ptr_is_shortcut(p))
		return collect(assoc_array_ptr_to_shortcut(p)->next_node, out, n);
	for (assoc_array_ptr *s : assoc_array_ptr_to_node(p)->slots)
		n = collect(s, out, n);
	return n;
}

const tobj *scratch[4096];

long check_shape(shape *sh, assoc_array_ptr *p, assoc_array_ptr *parent, int parent_slot,
		 int parent_level)
{
	if (assoc_array_ptr_is_shortcut(p)) {
		sh->shortcuts++;
		assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(p);
		if (s->back_pointer != parent || (parent && s->parent_slot != parent_slot))
			return sh->fault = "shortcut back pointer", -1;
		if (s->skip_to_level <= parent_level + ASSOC_ARRAY_LEVEL_STEP ||
		    s->skip_to_level % ASSOC_ARRAY_LEVEL_STEP)
			return sh->fault = "shortcut length", -1;
		if (!assoc_array_ptr_is_node(s->next_node))
			return sh->fault = "shortcut does not lead to a node", -1;
		int n = collect(p, scratch, 0);
		int skip = s->skip_to_level;
		for (int i = 0; i < n; i++)
			for (int c = 0; c * 64 < skip; c++) {
				unsigned long mask = (skip - c * 64 >= 64) ? ~0ul : ~(~0ul << (skip % 64));
				if ((scratch[i]->key.w[c] & mask) != s->index_key[c] ||
				    (s->index_key[c] & ~mask))
					return sh->fault = "shortcut key", -1;
			}
		assoc_array_node *node = assoc_array_ptr_to_node(s->next_node);
		if (node->back_pointer != p)
			return sh->fault = "node below shortcut back pointer", -1;
		if (sh->compact && node->nr_leaves_on_branch <= 16)
			return sh->fault = "shortcut above a small branch", -1;
		return check_shape(sh, s->next_node, p, -1, skip - ASSOC_ARRAY_LEVEL_STEP);
	}

	sh->nodes++;
	assoc_array_node *node = assoc_array_ptr_to_node(p);
	int level = parent_level + ASSOC_ARRAY_LEVEL_STEP;
	if (node->back_pointer != parent ||
	    (parent && assoc_array_ptr_is_node(parent) && node->parent_slot != parent_slot))
		return sh->fault = "node back pointer", -1;
	long total = 0;
	bool has_meta = false;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		assoc_array_ptr *c = node->slots[slot];
		if (!c)
			continue;
		if (assoc_array_ptr_is_leaf(c)) {
			total++;
			continue;
		}
		has_meta = true;
		int n = collect(c, scratch, 0);
		for (int i = 0; i < n; i++)
			if (seg_at(scratch[i], level) != slot)
				return sh->fault = "object behind the wrong slot", -1;
		long sub = check_shape(sh, c, p, slot, level);
		if (sub < 0)
			return -1;
		total += sub;
	}
	if (has_meta) {
		// A leaf whose segment names a metadata slot could not be found.
		for (assoc_array_ptr *c : node->slots)
			if (c && assoc_array_ptr_is_leaf(c)) {
				auto *o = static_cast<const tobj *>(assoc_array_ptr_to_leaf(c));
				if (assoc_array_ptr_is_meta(node->slots[seg_at(o, level)]))
					return sh->fault = "leaf shadowed by metadata", -1;
			}
		if (sh->compact && total <= 16)
			return sh->fault = "small branch keeps metadata", -1;
	}
	if (static_cast<unsigned long>(total) != node->nr_leaves_on_branch)
		return sh->fault = "branch count", -1;
	return total;
}

const char *check_array(assoc_array *a, bool compact = false, shape *out = nullptr)
{
	shape sh = {nullptr, compact, 0, 0};
	long n = a->root ? check_shape(&sh, a->root, nullptr, 0, -ASSOC_ARRAY_LEVEL_STEP) : 0;
	if (out)
		*out = sh;
	if (n < 0)
		return sh.fault;
	if (static_cast<unsigned long>(n) != a->nr_leaves_on_tree)
		return "tree count";
	return nullptr;
}

bool shape_ok(const char *fault)
{
	if (fault)
		KTEST_INFO("bad shape: %s\n", fault);
	return !fault;
}

// Candidate keys: a few families that share a long common prefix and then
// diverge at levels chosen to land on and around chunk boundaries; inside a
// family keys differ only in 12 bits at a family-specific position.
constexpr int MAX_KEYS = 1024;
tkey keys[MAX_KEYS];
tobj *model[MAX_KEYS];

void set_bits(tkey *k, int pos, int len, unsigned long v)
{
	for (int i = 0; i < len; i++) {
		int b = pos + i;
		unsigned long m = 1ul << (b % 64);
		if ((v >> i) & 1)
			k->w[b / 64] |= m;
		else
			k->w[b / 64] &= ~m;
	}
}

int make_keys(test_prng &rng, int want)
{
	static const int diverge[] = {0, 5, 60, 64, 100, 128, 190};
	static const int vary[] = {8, 60, 61, 100, 130, 140, 200};
	constexpr int FAMILIES = sizeof(diverge) / sizeof(diverge[0]);
	tkey common, base[FAMILIES];
	for (unsigned long &w : common.w)
		w = rng.next();
	for (int f = 0; f < FAMILIES; f++) {
		base[f] = common;
		for (int b = diverge[f]; b < 256; b += 32)
			set_bits(&base[f], b, kstd::min(32, 256 - b), rng.next());
	}
	int n = 0;
	for (int tries = 0; n < want && tries < want * 4; tries++) {
		int f = rng.below(FAMILIES);
		tkey k = base[f];
		set_bits(&k, vary[f], 12, rng.below(1 << 12));
		bool dup = false;
		for (int i = 0; i < n && !dup; i++)
			dup = key_eq(&keys[i], &k);
		if (!dup)
			keys[n++] = k;
	}
	return n;
}

int count_cb(const void *obj, void *data)
{
	auto *o = static_cast<const tobj *>(obj);
	if (model[o->id] != o)
		return -1;
	++*static_cast<int *>(data);
	return 0;
}

// Garbage-collection iterators take a reference on each object they keep.
bool keep_odd(void *obj, void *)
{
	auto *o = static_cast<tobj *>(obj);
	if (!(o->id & 1))
		return false;
	o->refs++;
	return true;
}
bool keep_all(void *obj, void *)
{
	static_cast<tobj *>(obj)->refs++;
	return true;
}
bool keep_none(void *, void *) { return false; }

bool model_matches(assoc_array *a, int nkeys, int live)
{
	for (int k = 0; k < nkeys; k++)
		if (assoc_array_find(a, &test_ops, &keys[k]) != model[k])
			return false;
	int seen = 0;
	return assoc_array_iterate(a, count_cb, &seen) == 0 && seen == live &&
	       a->nr_leaves_on_tree == static_cast<unsigned long>(live);
}

// A key with the given 4-bit segments at levels 0, 4, 8, ... and zeros above.
tkey seg_key(const int *segs, int n)
{
	tkey k = {};
	for (int i = 0; i < n; i++)
		k.w[0] |= static_cast<unsigned long>(segs[i]) << (4 * i);
	return k;
}

// Installs keys[0..n) with ids 0..n-1.
void insert_keys(assoc_array *a, int from, int to)
{
	for (int i = from; i < to; i++) {
		model[i] = new_obj(keys[i], i);
		do_insert(a, model[i]);
	}
}

void reset(assoc_array *a)
{
	assoc_array_init(a);
	memset(model, 0, sizeof(model));
	rcu_barrier();
	nr_freed = 0;
}

} // namespace

KTEST(assoc_array, random_edits_against_model)
{
	test_prng rng(0x5eed);
	int nkeys = make_keys(rng, TEST_SCALE > 1 ? MAX_KEYS : 300);
	assoc_array a;
	reset(&a);
	int live = 0, expect_freed = 0;

	for (int step = 0; step < 700 * TEST_SCALE; step++) {
		int i = rng.below(nkeys);
		// Inserts outweigh deletes at first, then the tree drains.
		bool insert = rng.below(10) < (step < 350 * TEST_SCALE ? 7 : 3);
		if (insert) {
			tobj *o = new_obj(keys[i], i);
			KASSERT_TRUE(do_insert(&a, o));
			if (model[i])
				expect_freed++; // replaced
			else
				live++;
			model[i] = o;
		} else {
			bool removed = do_delete(&a, keys[i]);
			KASSERT_EQ(removed, model[i] != nullptr);
			if (removed) {
				live--;
				expect_freed++;
				model[i] = nullptr;
			}
		}
		KASSERT_EQ(freed(), expect_freed);
		KASSERT_EQ(a.nr_leaves_on_tree, static_cast<unsigned long>(live));
		if (step % 25 == 24) {
			const char *fault = check_array(&a);
			bool same = model_matches(&a, nkeys, live);
			if (fault || !same)
				KTEST_INFO("step %d\n", step);
			KASSERT_TRUE(shape_ok(fault));
			KASSERT_TRUE(same);
		}
		if (step % 300 == 299) {
			// Rebuild keeping everything: same objects, compact shape.
			KASSERT_EQ(assoc_array_gc(&a, &test_ops, keep_all, nullptr), 0);
			KASSERT_EQ(freed(), expect_freed);
			KASSERT_TRUE(shape_ok(check_array(&a, true)));
			KASSERT_TRUE(model_matches(&a, nkeys, live));
		}
	}

	// Keep the odd ids: the even ones are freed, the rest stay findable
	// and the edits go on working on the rebuilt tree.
	int dropped = 0;
	for (int k = 0; k < nkeys; k++)
		if (model[k] && !(k & 1)) {
			model[k] = nullptr;
			dropped++;
		}
	KASSERT_EQ(assoc_array_gc(&a, &test_ops, keep_odd, nullptr), 0);
	live -= dropped;
	KASSERT_EQ(freed(), expect_freed + dropped);
	KASSERT_TRUE(shape_ok(check_array(&a, true)));
	KASSERT_TRUE(model_matches(&a, nkeys, live));
	for (int k = 0; k < nkeys; k += 2) {
		model[k] = new_obj(keys[k], k);
		KASSERT_TRUE(do_insert(&a, model[k]));
		live++;
	}
	KASSERT_TRUE(shape_ok(check_array(&a)));
	KASSERT_TRUE(model_matches(&a, nkeys, live));

	assoc_array_edit *edit = assoc_array_clear(&a, &test_ops);
	KASSERT_FALSE(IS_ERR_OR_NULL(edit));
	int freed_before = freed();
	assoc_array_apply_edit(edit);
	KEXPECT_EQ(freed() - freed_before, live);
	KEXPECT_EQ(a.root, static_cast<assoc_array_ptr *>(nullptr));
	KEXPECT_EQ(a.nr_leaves_on_tree, 0ul);
	KEXPECT_EQ(assoc_array_clear(&a, &test_ops), static_cast<assoc_array_edit *>(nullptr));
}

KTEST(assoc_array, seventeenth_object_splits_root)
{
	assoc_array a;
	reset(&a);
	for (int i = 0; i < 16; i++) {
		int segs[] = {i, 3};
		keys[i] = seg_key(segs, 2);
	}
	int segs[] = {5, 9};
	keys[16] = seg_key(segs, 2);
	insert_keys(&a, 0, 16);
	shape sh;
	KASSERT_TRUE(shape_ok(check_array(&a, false, &sh)));
	KEXPECT_EQ(sh.nodes, 1);
	insert_keys(&a, 16, 17);
	KASSERT_TRUE(shape_ok(check_array(&a, false, &sh)));
	KEXPECT_EQ(sh.nodes, 2);

	KASSERT_TRUE(assoc_array_ptr_is_node(a.root));
	assoc_array_node *root = assoc_array_ptr_to_node(a.root);
	KASSERT_TRUE(assoc_array_ptr_is_node(root->slots[5]));
	assoc_array_node *child = assoc_array_ptr_to_node(root->slots[5]);
	KEXPECT_EQ(child->nr_leaves_on_branch, 2ul);
	KEXPECT_EQ(root->nr_leaves_on_branch, 17ul);
	int leaves = 0;
	for (assoc_array_ptr *p : root->slots)
		leaves += p && assoc_array_ptr_is_leaf(p);
	KEXPECT_EQ(leaves, 15);
	KEXPECT_TRUE(model_matches(&a, 17, 17));

	// Deleting one of the 17 collapses everything into one node of 16.
	KASSERT_TRUE(do_delete(&a, keys[0]));
	model[0] = nullptr;
	KEXPECT_EQ(freed(), 1);
	KASSERT_TRUE(shape_ok(check_array(&a, false, &sh)));
	KEXPECT_EQ(sh.nodes, 1);
	KEXPECT_EQ(a.nr_leaves_on_tree, 16ul);
	KEXPECT_TRUE(model_matches(&a, 17, 16));
	assoc_array_destroy(&a, &test_ops);
	KEXPECT_EQ(freed(), 17);
}

KTEST(assoc_array, shared_prefix_makes_root_shortcut)
{
	assoc_array a;
	reset(&a);
	tkey base = {{0x0123456789abcdeful, 0xfedcba9876543210ul, 0x1111, 0x2222}};
	for (int i = 0; i < 17; i++) {
		keys[i] = base;
		set_bits(&keys[i], 100, 8, i);
	}
	insert_keys(&a, 0, 17);
	shape sh;
	KASSERT_TRUE(shape_ok(check_array(&a, false, &sh)));
	KASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
	KEXPECT_EQ(assoc_array_ptr_to_shortcut(a.root)->skip_to_level, 100);
	KEXPECT_EQ(sh.nodes, 2);
	KEXPECT_EQ(sh.shortcuts, 1);
	KEXPECT_TRUE(model_matches(&a, 17, 17));

	// Keys leaving the root shortcut early, including inside the first
	// 8 bits, where the new node must not end up at the root itself.
	static const int flip[] = {5, 1, 66, 99, 64};
	for (int j = 0; j < 5; j++) {
		KTEST_INFO("flip bit %d\n", flip[j]);
		keys[17 + j] = base;
		set_bits(&keys[17 + j], flip[j], 1, ~(base.w[flip[j] / 64] >> (flip[j] % 64)) & 1);
		insert_keys(&a, 17 + j, 18 + j);
		KASSERT_TRUE(shape_ok(check_array(&a)));
		KEXPECT_TRUE(model_matches(&a, 18 + j, 18 + j));
	}
	assoc_array_destroy(&a, &test_ops);
	KEXPECT_EQ(freed(), 22);
}

KTEST(assoc_array, shortcut_from_chunk_boundary)
{
	// A node at level 60 whose slot 0 fills with keys that agree up to bit
	// 100: the shortcut made there starts comparing at bit 64.
	assoc_array a;
	reset(&a);
	tkey base = {{0x0aaaaaaaaaaaaaaaul, 0x5555555555555555ul, 0x77, 0x99}};
	set_bits(&base, 100, 12, 0);
	for (int i = 0; i < 16; i++) {
		keys[i] = base;
		set_bits(&keys[i], 60, 4, i);
	}
	for (int j = 0; j < 17; j++) {
		keys[16 + j] = base;
		set_bits(&keys[16 + j], 60, 4, 0);
		set_bits(&keys[16 + j], 100, 12, j + 1);
	}
	insert_keys(&a, 0, 33);
	shape sh;
	KASSERT_TRUE(shape_ok(check_array(&a, false, &sh)));
	KEXPECT_EQ(sh.shortcuts, 2);
	KEXPECT_TRUE(model_matches(&a, 33, 33));
	for (int i = 0; i < 33; i += 3) {
		KASSERT_TRUE(do_delete(&a, keys[i]));
		model[i] = nullptr;
	}
	KASSERT_TRUE(shape_ok(check_array(&a)));
	KEXPECT_TRUE(model_matches(&a, 33, 33 - 11));
	assoc_array_destroy(&a, &test_ops);
	KEXPECT_EQ(freed(), 33);
}

KTEST(assoc_array, replace_delete_and_placeholder)
{
	assoc_array a;
	reset(&a);
	KEXPECT_EQ(assoc_array_find(&a, &test_ops, &keys[0]), nullptr);
	KEXPECT_EQ(assoc_array_delete(&a, &test_ops, &keys[0]), static_cast<assoc_array_edit *>(nullptr));
	int segs[] = {1, 2, 3};
	keys[0] = seg_key(segs, 3);
	keys[1] = seg_key(segs, 2);
	insert_keys(&a, 0, 1);

	// Replacing: the old object goes only when the edit is applied.
	tobj *second = new_obj(keys[0], 0);
	assoc_array_edit *edit = assoc_array_insert(&a, &test_ops, &keys[0], second);
	KASSERT_FALSE(IS_ERR(edit));
	KEXPECT_EQ(assoc_array_find(&a, &test_ops, &keys[0]), static_cast<void *>(model[0]));
	KEXPECT_EQ(freed(), 0);
	assoc_array_apply_edit(edit);
	KEXPECT_EQ(freed(), 1);
	KEXPECT_EQ(assoc_array_find(&a, &test_ops, &keys[0]), static_cast<void *>(second));
	KEXPECT_EQ(a.nr_leaves_on_tree, 1ul);
	model[0] = second;

	// A cancelled edit changes nothing; a placeholder insert takes its
	// object later.
	edit = assoc_array_insert(&a, &test_ops, &keys[1], nullptr);
	KASSERT_FALSE(IS_ERR(edit));
	assoc_array_cancel_edit(edit);
	KEXPECT_EQ(assoc_array_find(&a, &test_ops, &keys[1]), nullptr);
	edit = assoc_array_insert(&a, &test_ops, &keys[1], nullptr);
	KASSERT_FALSE(IS_ERR(edit));
	model[1] = new_obj(keys[1], 1);
	assoc_array_insert_set_object(edit, model[1]);
	assoc_array_apply_edit(edit);
	KEXPECT_TRUE(model_matches(&a, 2, 2));

	KEXPECT_EQ(assoc_array_delete(&a, &test_ops, &keys[2]), static_cast<assoc_array_edit *>(nullptr));
	KASSERT_TRUE(do_delete(&a, keys[1]));
	KASSERT_TRUE(do_delete(&a, keys[0]));
	KEXPECT_EQ(a.root, static_cast<assoc_array_ptr *>(nullptr));
	KEXPECT_EQ(a.nr_leaves_on_tree, 0ul);
	KEXPECT_EQ(freed(), 3);
}

KTEST(assoc_array, gc_keeps_nothing_or_everything)
{
	assoc_array a;
	reset(&a);
	test_prng rng(77);
	int n = make_keys(rng, 200);
	insert_keys(&a, 0, n);
	KASSERT_EQ(assoc_array_gc(&a, &test_ops, keep_all, nullptr), 0);
	KEXPECT_EQ(freed(), 0);
	KASSERT_TRUE(shape_ok(check_array(&a, true)));
	KEXPECT_TRUE(model_matches(&a, n, n));

	KASSERT_EQ(assoc_array_gc(&a, &test_ops, keep_none, nullptr), 0);
	KEXPECT_EQ(freed(), n);
	KEXPECT_EQ(a.nr_leaves_on_tree, 0ul);
	KASSERT_TRUE(assoc_array_ptr_is_node(a.root));
	for (assoc_array_ptr *p : assoc_array_ptr_to_node(a.root)->slots)
		KEXPECT_EQ(p, static_cast<assoc_array_ptr *>(nullptr));
	memset(model, 0, sizeof(model));
	insert_keys(&a, 0, 20);
	KEXPECT_TRUE(model_matches(&a, n, 20));
	assoc_array_destroy(&a, &test_ops);
}

KTEST(assoc_array, gc_folds_branch_left_behind_by_one_pass)
{
	// The root's slot 0 leads to a node full of small subtrees; keeping
	// only the first subtree's 15 objects leaves a branch that one folding
	// pass in slot order cannot flatten (the big child comes first).
	assoc_array a;
	reset(&a);
	int n = 0;
	for (int s = 1; s < 16; s++) {
		int segs[] = {s, 0, 0};
		keys[n++] = seg_key(segs, 3);
	}
	int first_kept = n;
	for (int y = 0; y < 15; y++) {
		int segs[] = {0, 0, y};
		keys[n++] = seg_key(segs, 3);
	}
	int last_kept = n;
	for (int c = 1; c < 16; c++)
		for (int y = 0; y < 2; y++) {
			int segs[] = {0, c, y};
			keys[n++] = seg_key(segs, 3);
		}
	insert_keys(&a, 0, n);
	KASSERT_TRUE(shape_ok(check_array(&a)));
	KASSERT_TRUE(model_matches(&a, n, n));

	struct range {
		int from, to;
	} keep = {first_kept, last_kept};
	auto keep_range = [](void *obj, void *data) {
		auto *o = static_cast<tobj *>(obj);
		auto *r = static_cast<range *>(data);
		if (o->id < r->from || o->id >= r->to)
			return false;
		o->refs++;
		return true;
	};
	KASSERT_EQ(assoc_array_gc(&a, &test_ops, keep_range, &keep), 0);
	for (int i = 0; i < n; i++)
		if (i < first_kept || i >= last_kept)
			model[i] = nullptr;
	KEXPECT_EQ(freed(), n - (last_kept - first_kept));
	KASSERT_TRUE(shape_ok(check_array(&a, true)));
	KEXPECT_TRUE(model_matches(&a, n, last_kept - first_kept));
	assoc_array_destroy(&a, &test_ops);
}

KTEST(assoc_array, full_node_below_shortcut_extends_it)
{
	// Deleting the one key that differs at bit 100 collapses the tree into
	// a node of 16 clustered leaves below the root shortcut; the next
	// clustered key must not hang a second shortcut below the first.
	assoc_array a;
	reset(&a);
	tkey base = {{0x1234, 0x5678, 0x9abc, 0xdef0}};
	keys[0] = base;
	set_bits(&keys[0], 100, 4, 1);
	for (int i = 1; i <= 17; i++) {
		keys[i] = base;
		set_bits(&keys[i], 100, 4, 0);
		set_bits(&keys[i], 110, 6, i);
	}
	insert_keys(&a, 0, 17);
	KASSERT_TRUE(do_delete(&a, keys[0]));
	model[0] = nullptr;
	shape sh;
	KASSERT_TRUE(shape_ok(check_array(&a, false, &sh)));
	KEXPECT_EQ(sh.nodes, 1);
	insert_keys(&a, 17, 18);
	KASSERT_TRUE(shape_ok(check_array(&a, false, &sh)));
	KEXPECT_EQ(sh.shortcuts, 1);
	KASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
	KEXPECT_EQ(assoc_array_ptr_to_shortcut(a.root)->skip_to_level, 108);
	KEXPECT_TRUE(model_matches(&a, 18, 17));
	assoc_array_destroy(&a, &test_ops);
	KEXPECT_EQ(freed(), 18);
}
