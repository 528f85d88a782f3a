// The text-search registry and the contiguous-block helper.
#include <korva/errno.h>
#include <korva/rculist.h>
#include <korva/slab.h>
#include <korva/spinlock.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/textsearch.h>

// Lookups walk the registry under RCU; registration changes it under
// ts_mod_lock.
static LIST_HEAD(ts_ops_list);
static DEFINE_SPINLOCK(ts_mod_lock);

// INTERIM (docs/interim.md): there are no modules: every algorithm is built
// in and a reference cannot fail.
static bool ts_module_get(ts_ops *) { return true; }
static void ts_module_put(ts_ops *) {}

// INTERIM (docs/interim.md): there is no module loader; a request for
// "ts_<name>" finds nothing.
static int ts_request_module(const char *algo)
{
	char name[64];
	snprintf(name, sizeof(name), "ts_%s", algo);
	return -ENOENT;
}

static ts_ops *lookup_ts_algo(const char *name)
{
	ts_ops *o, *found = nullptr;
	rcu_read_lock();
	list_for_each_entry_rcu(o, &ts_ops_list, &ts_ops::list) {
		if (!strcmp(name, o->name)) {
			if (ts_module_get(o))
				found = o;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

int textsearch_register(ts_ops *ops)
{
	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;
	spin_guard guard(&ts_mod_lock);
	ts_ops *o;
	list_for_each_entry(o, &ts_ops_list, &ts_ops::list) {
		if (!strcmp(ops->name, o->name))
			return -EEXIST;
	}
	list_add_tail_rcu(&ops->list, &ts_ops_list);
	return 0;
}

int textsearch_unregister(ts_ops *ops)
{
	spin_guard guard(&ts_mod_lock);
	ts_ops *o;
	list_for_each_entry(o, &ts_ops_list, &ts_ops::list) {
		if (o == ops) {
			list_del_rcu(&o->list);
			return 0;
		}
	}
	return -ENOENT;
}

namespace {
struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(ts_linear_state) <= sizeof(ts_state::cb));
} // namespace

static unsigned int get_linear_data(unsigned int consumed, const u8 **dst, ts_config *,
				    ts_state *state)
{
	ts_linear_state *st = reinterpret_cast<ts_linear_state *>(state->cb);
	if (likely(consumed < st->len)) {
		*dst = static_cast<const u8 *>(st->data) + consumed;
		return st->len - consumed;
	}
	return 0;
}

unsigned int textsearch_find_continuous(ts_config *conf, ts_state *state, const void *data,
					unsigned int len)
{
	ts_linear_state *st = reinterpret_cast<ts_linear_state *>(state->cb);
	conf->get_next_block = get_linear_data;
	st->data = data;
	st->len = len;
	return textsearch_find(conf, state);
}

ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
			      int flags)
{
	if (len == 0)
		return ERR_PTR<ts_config>(-EINVAL);

	ts_ops *ops = lookup_ts_algo(algo);
	if (!ops && (flags & TS_AUTOLOAD)) {
		ts_request_module(algo);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return ERR_PTR<ts_config>(-ENOENT);

	ts_config *conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR(conf)) {
		ts_module_put(ops);
		return conf;
	}
	conf->ops = ops;
	return conf;
}

void textsearch_destroy(ts_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		ts_module_put(conf->ops);
	}
	kfree(conf);
}

ts_config *alloc_ts_config(size_t payload, gfp_t gfp)
{
	ts_config *conf = static_cast<ts_config *>(kzalloc(TS_PRIV_ALIGN(sizeof(*conf)) + payload, gfp));
	if (!conf)
		return ERR_PTR<ts_config>(-ENOMEM);
	return conf;
}
