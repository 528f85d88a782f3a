// The text-search registry and its algorithms, over one block and over data
// split into blocks.
#include <korva/errno.h>
#include <korva/gfp.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/string.h>
#include <korva/textsearch.h>
#include <korva/textsearch_fsm.h>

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

// The image registers the algorithms at start-up, host programs do not:
// register what is missing and take back only that.
struct registered {
	bool kmp = init_ts_kmp() == 0, bm = init_ts_bm() == 0, fsm = init_ts_fsm() == 0;
	~registered()
	{
		if (kmp)
			exit_ts_kmp();
		if (bm)
			exit_ts_bm();
		if (fsm)
			exit_ts_fsm();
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

namespace {
constexpr ts_fsm_token ch(char c, u8 recur = TS_FSM_SINGLE)
{
	return {TS_FSM_SPECIFIC, recur, static_cast<u8>(c)};
}
constexpr ts_fsm_token cls(u16 type, u8 recur) { return {type, recur, 0}; }
constexpr ts_fsm_token skip_any = cls(TS_FSM_WILDCARD, TS_FSM_HEAD_IGNORE);
} // namespace

KTEST(textsearch, fsm_patterns)
{
	registered reg;
	static const struct {
		const char *what;
		ts_fsm_token tok[5];
		unsigned ntok;
		int flags;
		const char *text;
		unsigned first, second;
	} cases[] = {
		// Without a head-ignore token the match starts where the search does.
		{"anchored", {cls(TS_FSM_DIGIT, TS_FSM_MULTI)}, 1, 0, "123ab", 0, TS_NO_MATCH},
		{"anchored miss", {cls(TS_FSM_DIGIT, TS_FSM_MULTI)}, 1, 0, "ab123", TS_NO_MATCH, 0},
		{"perhaps", {ch('a'), ch('b', TS_FSM_PERHAPS), ch('c')}, 3, 0, "acabc", 0, 2},
		{"perhaps once", {ch('a'), ch('b', TS_FSM_PERHAPS), ch('c')}, 3, 0, "abbc",
		 TS_NO_MATCH, 0},
		{"any stops at next", {ch('a'), cls(TS_FSM_WILDCARD, TS_FSM_ANY), ch('z')}, 3, 0,
		 "abczaz", 0, 4},
		{"any wrong class", {ch('a'), cls(TS_FSM_DIGIT, TS_FSM_ANY), ch('z')}, 3, 0, "a1x2z",
		 TS_NO_MATCH, 0},
		{"ignore case", {ch('a'), ch('B')}, 2, TS_IGNORECASE, "Abab", 0, 2},
		{"case", {ch('a'), ch('B')}, 2, 0, "ab", TS_NO_MATCH, 0},
		// Head-ignore: the leftmost match after skippable bytes, even when
		// an earlier attempt failed further on ("aab" holds "ab" at 1).
		{"skip", {skip_any, ch('a'), ch('b')}, 3, 0, "aab", 1, TS_NO_MATCH},
		{"skip twice", {skip_any, ch('x'), cls(TS_FSM_DIGIT, TS_FSM_MULTI), ch(';')}, 4, 0,
		 "ax1;x12;", 1, 4},
		{"skip class", {cls(TS_FSM_SPACE, TS_FSM_HEAD_IGNORE), cls(TS_FSM_ALPHA, TS_FSM_MULTI)},
		 2, 0, "  \tab", 3, TS_NO_MATCH},
		{"skip class stops", {cls(TS_FSM_SPACE, TS_FSM_HEAD_IGNORE), ch('a')}, 2, 0, " ,a",
		 TS_NO_MATCH, 0},
		{"skip optional first", {skip_any, ch('a', TS_FSM_PERHAPS), ch('b')}, 3, 0, "xxb", 2,
		 TS_NO_MATCH},
		// A pattern that matches nothing still moves on, one byte a time.
		{"empty match", {cls(TS_FSM_DIGIT, TS_FSM_PERHAPS)}, 1, 0, "x1", 0, 1},
	};
	for (const auto &c : cases) {
		KTEST_INFO("%s\n", c.what);
		unsigned plen = c.ntok * sizeof(ts_fsm_token);
		ts_config *conf = textsearch_prepare("fsm", c.tok, plen, GFP_KERNEL, c.flags);
		KASSERT_FALSE(IS_ERR(conf));
		KEXPECT_EQ(textsearch_get_pattern_len(conf), plen);
		ts_state st;
		KEXPECT_EQ(textsearch_find_continuous(conf, &st, c.text, strlen(c.text)), c.first);
		if (c.first != TS_NO_MATCH)
			KEXPECT_EQ(textsearch_next(conf, &st), c.second);
		textsearch_destroy(conf);
	}
}

KTEST(textsearch, fsm_invalid)
{
	registered reg;
	static const struct {
		ts_fsm_token tok[2];
		unsigned len;
	} cases[] = {
		{{ch('a')}, 3},                                 // not whole tokens
		{{cls(__TS_FSM_TYPE_MAX, TS_FSM_SINGLE)}, 4},    // unknown class
		{{cls(TS_FSM_DIGIT, 0)}, 4},                     // no repetition
		{{cls(TS_FSM_DIGIT, __TS_FSM_RECUR_MAX)}, 4},    // unknown repetition
		{{ch('a'), skip_any}, 8},                        // skipping after the start
		{{skip_any}, 4},                                 // nothing to find
	};
	for (const auto &c : cases) {
		KTEST_INFO("case %u\n", static_cast<unsigned>(&c - cases));
		KEXPECT_EQ(PTR_ERR(textsearch_prepare("fsm", c.tok, c.len, GFP_KERNEL, 0)), -EINVAL);
	}
}

KTEST(textsearch, fsm_blocks)
{
	registered reg;
	static const ts_fsm_token pat[] = {skip_any, ch('n'), ch('e'), ch('e'), ch('d'), ch('l'),
					   ch('e')};
	static const char text[] = "nenneedle-nneedle";
	ts_config *conf = textsearch_prepare("fsm", pat, sizeof(pat), GFP_KERNEL, 0);
	KASSERT_FALSE(IS_ERR(conf));
	conf->get_next_block = next_chunk;
	ts_state st;
	chunked *c = reinterpret_cast<chunked *>(st.cb);
	// Failed attempts read into later blocks; the retry must step back.
	for (unsigned block = 1; block <= 8; block++) {
		KTEST_INFO("block %u\n", block);
		*c = {text, sizeof(text) - 1, block};
		KEXPECT_EQ(textsearch_find(conf, &st), 3u);
		KEXPECT_EQ(textsearch_next(conf, &st), 11u);
		KEXPECT_EQ(textsearch_next(conf, &st), TS_NO_MATCH);
	}
	textsearch_destroy(conf);
}
