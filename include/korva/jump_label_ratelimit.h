#pragma once
// Static keys whose last disable is postponed by `timeout` jiffies, so that
// a key toggled off and on quickly is patched at most once per period.
#include <korva/jump_label.h>
#include <korva/workqueue.h>

struct static_key_deferred {
	static_key key;
	unsigned long timeout;
	delayed_work work;
};

void static_key_slow_dec_deferred(static_key_deferred *key);
void static_key_deferred_flush(static_key_deferred *key);
void jump_label_rate_limit(static_key_deferred *key, unsigned long rl);
void jump_label_update_timeout(work_struct *work);
