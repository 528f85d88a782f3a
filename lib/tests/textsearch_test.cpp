// The text-search registry and both algorithms, over one block and over
// data split into blocks.
#include <korva/errno.h>
#include <korva/gfp.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/string.h>
#include <korva/textsearch.h>

namespace {
// Serves the text in fixed-size blocks through the state's scratch space.
struct chunked {
	const char *data;
	unsigned int len;
	unsigned int block;
};

unsigned int next_chunk(unsigned int consumed, const u8 **dst, ts_config *, ts_state *state)
{
	chunked *c = reinterpret_cast<chunked *>(state->cb);
	if (consumed >= c->len)
		return 0;
	*dst = reinterpret_cast<const u8 *>(c->data) + consumed;
	unsigned int n = c->len - consumed;
	return n < c->block ? n : c->block;
}

struct registered {
	registered()
	{
		init_ts_kmp();
		init_ts_bm();
	}
	~registered()
	{
		exit_ts_kmp();
		exit_ts_bm();
	}
};
} // namespace

KTEST(textsearch, registry)
{
	registered reg;
	static ts_ops dup = {"kmp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	KEXPECT_EQ(textsearch_register(&dup), -EINVAL); // no operations
	ts_config *kconf = textsearch_prepare("kmp", "x", 1, GFP_KERNEL, 0);
	KASSERT_FALSE(IS_ERR(kconf));
	ts_ops copy = *kconf->ops;
	textsearch_destroy(kconf);
	KEXPECT_EQ(textsearch_register(&copy), -EEXIST);
	KEXPECT_EQ(textsearch_unregister(&copy), -ENOENT);

	ts_config *conf = textsearch_prepare("nosuch", "x", 1, GFP_KERNEL, 0);
	KEXPECT_EQ(PTR_ERR(conf), -ENOENT);
	conf = textsearch_prepare("nosuch", "x", 1, GFP_KERNEL, TS_AUTOLOAD);
	KEXPECT_EQ(PTR_ERR(conf), -ENOENT);
	conf = textsearch_prepare("nosuch", "x", 0, GFP_KERNEL, 0);
	KEXPECT_EQ(PTR_ERR(conf), -EINVAL);
}

KTEST(textsearch, algorithms)
{
	registered reg;
	static const char text[] = "the quick brown fox jumps over the lazy dog; abababcab";
	const unsigned len = sizeof(text) - 1;
	static const struct {
		const char *pat;
		int flags;
		unsigned first, second;
	} cases[] = {
		{"the", 0, 0, 31},
		{"dog", 0, 40, TS_NO_MATCH},
		{"THE", TS_IGNORECASE, 0, 31},
		{"THE", 0, TS_NO_MATCH, TS_NO_MATCH},
		{"ababc", 0, 47, TS_NO_MATCH},
		{"b", 0, 10, 46},
		{"cat", 0, TS_NO_MATCH, TS_NO_MATCH},
		{"the quick brown fox jumps over the lazy dog; abababcab!", 0, TS_NO_MATCH,
		 TS_NO_MATCH},
	};
	static const char *const algos[] = {"kmp", "bm"};
	for (const char *algo : algos) {
		for (const auto &c : cases) {
			KTEST_INFO("%s: \"%s\"\n", algo, c.pat);
			ts_config *conf = textsearch_prepare(algo, c.pat, strlen(c.pat), GFP_KERNEL,
							     c.flags);
			KASSERT_FALSE(IS_ERR(conf));
			KEXPECT_EQ(textsearch_get_pattern_len(conf), strlen(c.pat));
			ts_state st;
			KEXPECT_EQ(textsearch_find_continuous(conf, &st, text, len), c.first);
			if (c.first != TS_NO_MATCH)
				KEXPECT_EQ(textsearch_next(conf, &st), c.second);
			textsearch_destroy(conf);
		}
	}
}

KTEST(textsearch, blocks)
{
	registered reg;
	static const char text[] = "aaaa-needle-bbbb-needle";
	ts_state st;
	chunked *c = reinterpret_cast<chunked *>(st.cb);

	// kmp carries its state across blocks: a match split 3+3 is found.
	ts_config *conf = textsearch_prepare("kmp", "needle", 6, GFP_KERNEL, 0);
	KASSERT_FALSE(IS_ERR(conf));
	conf->get_next_block = next_chunk;
	*c = {text, sizeof(text) - 1, 8};
	KEXPECT_EQ(textsearch_find(conf, &st), 5u);
	KEXPECT_EQ(textsearch_next(conf, &st), 17u);
	KEXPECT_EQ(textsearch_next(conf, &st), TS_NO_MATCH);
	textsearch_destroy(conf);

	// bm searches each block alone; with blocks large enough it finds both.
	conf = textsearch_prepare("bm", "needle", 6, GFP_KERNEL, 0);
	KASSERT_FALSE(IS_ERR(conf));
	conf->get_next_block = next_chunk;
	*c = {text, sizeof(text) - 1, 1000};
	KEXPECT_EQ(textsearch_find(conf, &st), 5u);
	KEXPECT_EQ(textsearch_next(conf, &st), 17u);

	// A block shorter than the pattern holds no match.
	KEXPECT_EQ(textsearch_find_continuous(conf, &st, "need", 4), TS_NO_MATCH);
	textsearch_destroy(conf);
}
