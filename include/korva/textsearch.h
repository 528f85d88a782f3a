#pragma once
// Text search over data that may be split into blocks: an algorithm is
// looked up by name and prepared for a pattern; the search pulls the data
// block by block through get_next_block.
#include <korva/kernel.h>
#include <korva/list.h>
#include <korva/types.h>

struct module;
struct ts_config;

constexpr int TS_AUTOLOAD = 1;   // request the algorithm's module if absent
constexpr int TS_IGNORECASE = 2; // interpreted by the algorithms
constexpr unsigned int TS_NO_MATCH = UINT_MAX;

// The caller's search cursor; cb is scratch space for the block callback.
struct ts_state {
	unsigned int offset;
	char cb[40] __aligned(8);
};

struct ts_ops {
	const char *name;
	ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	unsigned int (*find)(ts_config *conf, ts_state *state);
	void (*destroy)(ts_config *conf);
	void *(*get_pattern)(ts_config *conf);
	unsigned int (*get_pattern_len)(ts_config *conf);
	struct module *owner;
	list_head list; // in the registry

};

struct ts_config {
	ts_ops *ops;
	int flags;
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, ts_config *conf,
				       ts_state *state);
	void (*finish)(ts_config *conf, ts_state *state);
};

int textsearch_register(ts_ops *ops);
int textsearch_unregister(ts_ops *ops);
ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
			      int flags);
void textsearch_destroy(ts_config *conf);
unsigned int textsearch_find_continuous(ts_config *conf, ts_state *state, const void *data,
					unsigned int len);

// Runs the search from where the previous match ended.
inline unsigned int textsearch_next(ts_config *conf, ts_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);
	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

inline unsigned int textsearch_find(ts_config *conf, ts_state *state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

inline void *textsearch_get_pattern(ts_config *conf) { return conf->ops->get_pattern(conf); }
inline unsigned int textsearch_get_pattern_len(ts_config *conf)
{
	return conf->ops->get_pattern_len(conf);
}

// Algorithms keep their private data right after the configuration.
constexpr size_t TS_PRIV_ALIGN(size_t len) { return (len + 7) & ~static_cast<size_t>(7); }
ts_config *alloc_ts_config(size_t payload, gfp_t gfp);
inline void *ts_config_priv(ts_config *conf)
{
	return reinterpret_cast<u8 *>(conf) + TS_PRIV_ALIGN(sizeof(ts_config));
}

// Registration of the built algorithms ("kmp", "bm", "fsm"), as their modules'
// init and exit functions would do it.
int init_ts_kmp(void);
void exit_ts_kmp(void);
int init_ts_bm(void);
void exit_ts_bm(void);
int init_ts_fsm(void);
void exit_ts_fsm(void);
