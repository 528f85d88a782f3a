// Boyer-Moore-Horspool text search: compares from the end of the window and
// skips by the bad-character rule. Each block is searched on its own, so a
// match that spans two blocks is not found (use kmp for scattered data).
#include <korva/ctype.h>
#include <korva/init.h>
#include <korva/string.h>
#include <korva/textsearch.h>

namespace {
struct ts_bm {
	u8 *pattern;
	unsigned int patlen;
	unsigned int bad_shift[256];
	u8 data[];
};
} // namespace

static u8 fold(u8 c, bool icase) { return icase ? toupper(c) : c; }

static unsigned int bm_find(ts_config *conf, ts_state *state)
{
	ts_bm *bm = static_cast<ts_bm *>(ts_config_priv(conf));
	unsigned int consumed = state->offset;
	const bool icase = conf->flags & TS_IGNORECASE;
	const u8 *text;

	for (;;) {
		unsigned int text_len = conf->get_next_block(consumed, &text, conf, state);
		if (unlikely(text_len == 0))
			break;
		for (unsigned int pos = 0; pos + bm->patlen <= text_len;) {
			unsigned int i = bm->patlen;
			while (i > 0 && fold(text[pos + i - 1], icase) == bm->pattern[i - 1])
				i--;
			if (i == 0) {
				state->offset = consumed + pos + bm->patlen;
				return consumed + pos;
			}
			pos += bm->bad_shift[fold(text[pos + bm->patlen - 1], icase)];
		}
		consumed += text_len;
	}
	return TS_NO_MATCH;
}

static ts_config *bm_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	const u8 *pat = static_cast<const u8 *>(pattern);
	ts_config *conf = alloc_ts_config(sizeof(ts_bm) + len, gfp);
	if (IS_ERR(conf))
		return conf;
	conf->flags = flags;
	ts_bm *bm = static_cast<ts_bm *>(ts_config_priv(conf));
	bm->patlen = len;
	bm->pattern = bm->data;
	bool icase = flags & TS_IGNORECASE;
	for (unsigned int i = 0; i < len; i++)
		bm->pattern[i] = fold(pat[i], icase);
	// The shift for a character is its distance from the last position of
	// the window to its last occurrence before the end of the pattern.
	for (unsigned int &s : bm->bad_shift)
		s = len;
	for (unsigned int i = 0; i + 1 < len; i++)
		bm->bad_shift[bm->pattern[i]] = len - 1 - i;
	return conf;
}

static void *bm_get_pattern(ts_config *conf)
{
	return static_cast<ts_bm *>(ts_config_priv(conf))->pattern;
}

static unsigned int bm_get_pattern_len(ts_config *conf)
{
	return static_cast<ts_bm *>(ts_config_priv(conf))->patlen;
}

static ts_ops bm_ops = {
	"bm", bm_init, bm_find, nullptr, bm_get_pattern, bm_get_pattern_len, nullptr,
};

int init_ts_bm(void) { return textsearch_register(&bm_ops); }
device_initcall(init_ts_bm);
void exit_ts_bm(void) { textsearch_unregister(&bm_ops); }
