// Token-automaton text search. Each start position is tried with a
// deterministic left-to-right matcher (a repetition ends where the next
// token can begin; there is no backtracking inside one attempt); with a head-ignore token every position
// reachable by skipping bytes of its class is tried in turn, so the leftmost
// match is found even when an earlier attempt read further ahead.
#include <korva/ctype.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/string.h>
#include <korva/textsearch.h>
#include <korva/textsearch_fsm.h>

namespace {
struct ts_fsm {
	unsigned int ntokens;
	ts_fsm_token tokens[];
};

bool match_token(const ts_fsm_token &t, u8 c, bool icase)
{
	switch (t.type) {
	case TS_FSM_SPECIFIC:
		return t.value == (icase ? toupper(c) : c);
	case TS_FSM_WILDCARD:
		return true;
	case TS_FSM_DIGIT:
		return isdigit(c);
	case TS_FSM_XDIGIT:
		return isxdigit(c);
	case TS_FSM_PRINT:
		return isprint(c);
	case TS_FSM_ALPHA:
		return isalpha(c);
	case TS_FSM_ALNUM:
		return isalnum(c);
	case TS_FSM_ASCII:
		return isascii(c);
	case TS_FSM_CNTRL:
		return iscntrl(c);
	case TS_FSM_GRAPH:
		return isgraph(c);
	case TS_FSM_LOWER:
		return islower(c);
	case TS_FSM_UPPER:
		return isupper(c);
	case TS_FSM_PUNCT:
		return ispunct(c);
	case TS_FSM_SPACE:
		return isspace(c);
	}
	return false;
}

// The byte at an absolute position, fetching blocks as needed. A retry from
// an earlier position asks the block callback again for that position.
struct fsm_cursor {
	ts_config *conf;
	ts_state *state;
	const u8 *data = nullptr;
	unsigned int start = 0, len = 0;

	bool get(unsigned int pos, u8 *c)
	{
		if (pos - start >= len) {
			len = conf->get_next_block(pos, &data, conf, state);
			start = pos;
			if (!len)
				return false;
		}
		*c = data[pos - start];
		return true;
	}
};

// One attempt at pos with tokens [first, n): the end of the match, or
// TS_NO_MATCH.
unsigned int match_at(const ts_fsm *fsm, unsigned int first, fsm_cursor &cur, unsigned int pos,
		      bool icase)
{
	u8 c;
	for (unsigned int i = first; i < fsm->ntokens; i++) {
		const ts_fsm_token &t = fsm->tokens[i];
		const ts_fsm_token *next = i + 1 < fsm->ntokens ? &fsm->tokens[i + 1] : nullptr;
		switch (t.recur) {
		case TS_FSM_SINGLE:
			if (!cur.get(pos, &c) || !match_token(t, c, icase))
				return TS_NO_MATCH;
			pos++;
			break;
		case TS_FSM_PERHAPS:
			if (cur.get(pos, &c) && match_token(t, c, icase))
				pos++;
			break;
		case TS_FSM_MULTI:
			if (!cur.get(pos, &c) || !match_token(t, c, icase))
				return TS_NO_MATCH;
			pos++;
			[[fallthrough]];
		case TS_FSM_ANY:
			// The last token takes every byte of its class.
			if (!next) {
				while (cur.get(pos, &c) && match_token(t, c, icase))
					pos++;
				break;
			}
			while (cur.get(pos, &c) && !match_token(*next, c, icase)) {
				if (!match_token(t, c, icase))
					return TS_NO_MATCH;
				pos++;
			}
			break;
		}
	}
	return pos;
}

unsigned int fsm_find(ts_config *conf, ts_state *state)
{
	const ts_fsm *fsm = static_cast<ts_fsm *>(ts_config_priv(conf));
	const bool icase = conf->flags & TS_IGNORECASE;
	fsm_cursor cur = {conf, state};
	unsigned int pos = state->offset;
	u8 c;

	if (fsm->tokens[0].recur != TS_FSM_HEAD_IGNORE) {
		if (!cur.get(pos, &c))
			return TS_NO_MATCH;
		unsigned int end = match_at(fsm, 0, cur, pos, icase);
		if (end == TS_NO_MATCH)
			return TS_NO_MATCH;
		// An empty match still moves the next search on.
		state->offset = end > pos ? end : pos + 1;
		return pos;
	}

	const ts_fsm_token &head = fsm->tokens[0], &first = fsm->tokens[1];
	const bool first_required = first.recur == TS_FSM_SINGLE || first.recur == TS_FSM_MULTI;
	while (cur.get(pos, &c)) {
		if (!first_required || match_token(first, c, icase)) {
			unsigned int end = match_at(fsm, 1, cur, pos, icase);
			if (end != TS_NO_MATCH) {
				state->offset = end > pos ? end : pos + 1;
				return pos;
			}
			// The attempt may have moved the cursor ahead.
			cur.get(pos, &c);
		}
		if (!match_token(head, c, icase))
			break;
		pos++;
	}
	return TS_NO_MATCH;
}

ts_config *fsm_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	const unsigned int ntokens = len / sizeof(ts_fsm_token);
	if (len % sizeof(ts_fsm_token) || ntokens == 0)
		return ERR_PTR<ts_config>(-EINVAL);

	const u8 *src = static_cast<const u8 *>(pattern);
	for (unsigned int i = 0; i < ntokens; i++) {
		ts_fsm_token t;
		memcpy(&t, src + i * sizeof(t), sizeof(t));
		if (t.type >= __TS_FSM_TYPE_MAX || t.recur < TS_FSM_SINGLE ||
		    t.recur >= __TS_FSM_RECUR_MAX)
			return ERR_PTR<ts_config>(-EINVAL);
		// Only a leading token may skip; a lone skipping token finds nothing.
		if (t.recur == TS_FSM_HEAD_IGNORE && (i > 0 || ntokens == 1))
			return ERR_PTR<ts_config>(-EINVAL);
	}

	ts_config *conf = alloc_ts_config(sizeof(ts_fsm) + len, gfp);
	if (IS_ERR(conf))
		return conf;
	conf->flags = flags;
	ts_fsm *fsm = static_cast<ts_fsm *>(ts_config_priv(conf));
	fsm->ntokens = ntokens;
	memcpy(fsm->tokens, pattern, len);
	if (flags & TS_IGNORECASE) {
		for (unsigned int i = 0; i < ntokens; i++) {
			if (fsm->tokens[i].type == TS_FSM_SPECIFIC)
				fsm->tokens[i].value = toupper(fsm->tokens[i].value);
		}
	}
	return conf;
}

void *fsm_get_pattern(ts_config *conf)
{
	return static_cast<ts_fsm *>(ts_config_priv(conf))->tokens;
}

unsigned int fsm_get_pattern_len(ts_config *conf)
{
	return static_cast<ts_fsm *>(ts_config_priv(conf))->ntokens * sizeof(ts_fsm_token);
}

ts_ops fsm_ops = {
	"fsm", fsm_init, fsm_find, nullptr, fsm_get_pattern, fsm_get_pattern_len, nullptr,
};
} // namespace

int init_ts_fsm(void) { return textsearch_register(&fsm_ops); }
device_initcall(init_ts_fsm);
void exit_ts_fsm(void) { textsearch_unregister(&fsm_ops); }
