// Knuth-Morris-Pratt text search. The matcher state survives block
// boundaries, so matches that span blocks are found.
#include <korva/ctype.h>
#include <korva/init.h>
#include <korva/string.h>
#include <korva/textsearch.h>

namespace {
struct ts_kmp {
	u8 *pattern;
	unsigned int pattern_len;
	unsigned int prefix_tbl[];
};
} // namespace

static u8 fold(u8 c, bool icase) { return icase ? toupper(c) : c; }

static unsigned int kmp_find(ts_config *conf, ts_state *state)
{
	ts_kmp *kmp = static_cast<ts_kmp *>(ts_config_priv(conf));
	unsigned int q = 0, consumed = state->offset;
	const bool icase = conf->flags & TS_IGNORECASE;
	const u8 *text;

	for (;;) {
		unsigned int text_len = conf->get_next_block(consumed, &text, conf, state);
		if (unlikely(text_len == 0))
			break;
		for (unsigned int i = 0; i < text_len; i++) {
			u8 c = fold(text[i], icase);
			while (q > 0 && kmp->pattern[q] != c)
				q = kmp->prefix_tbl[q - 1];
			if (kmp->pattern[q] == c)
				q++;
			if (unlikely(q == kmp->pattern_len)) {
				state->offset = consumed + i + 1;
				return state->offset - kmp->pattern_len;
			}
		}
		consumed += text_len;
	}
	return TS_NO_MATCH;
}

static ts_config *kmp_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	const u8 *pat = static_cast<const u8 *>(pattern);
	size_t prefix_tbl_len = len * sizeof(unsigned int);
	ts_config *conf = alloc_ts_config(sizeof(ts_kmp) + prefix_tbl_len + len, gfp);
	if (IS_ERR(conf))
		return conf;
	conf->flags = flags;
	ts_kmp *kmp = static_cast<ts_kmp *>(ts_config_priv(conf));
	kmp->pattern_len = len;
	kmp->pattern = reinterpret_cast<u8 *>(kmp->prefix_tbl) + prefix_tbl_len;
	bool icase = flags & TS_IGNORECASE;
	for (unsigned int i = 0; i < len; i++)
		kmp->pattern[i] = fold(pat[i], icase);

	// prefix_tbl[q]: length of the longest proper prefix of pattern[0..q]
	// that is also its suffix.
	kmp->prefix_tbl[0] = 0;
	for (unsigned int k = 0, q = 1; q < len; q++) {
		while (k > 0 && kmp->pattern[k] != kmp->pattern[q])
			k = kmp->prefix_tbl[k - 1];
		if (kmp->pattern[k] == kmp->pattern[q])
			k++;
		kmp->prefix_tbl[q] = k;
	}
	return conf;
}

static void *kmp_get_pattern(ts_config *conf)
{
	return static_cast<ts_kmp *>(ts_config_priv(conf))->pattern;
}

static unsigned int kmp_get_pattern_len(ts_config *conf)
{
	return static_cast<ts_kmp *>(ts_config_priv(conf))->pattern_len;
}

static ts_ops kmp_ops = {
	"kmp", kmp_init, kmp_find, nullptr, kmp_get_pattern, kmp_get_pattern_len, nullptr,
};

int init_ts_kmp(void) { return textsearch_register(&kmp_ops); }
device_initcall(init_ts_kmp);
void exit_ts_kmp(void) { textsearch_unregister(&kmp_ops); }
