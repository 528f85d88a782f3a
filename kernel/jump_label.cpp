// Static keys: reference counts per key and the patching of every site of a
// key when it crosses between disabled and enabled.
#include <korva/bug.h>
#include <korva/cpu.h>
#include <korva/init.h>
#include <korva/jump_label_ratelimit.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/sections.h>
#include <korva/sort.h>

extern jump_entry __start___jump_table[], __stop___jump_table[];

bool static_key_initialized;

namespace {
DEFINE_MUTEX(jump_label_mutex);

#define STATIC_KEY_CHECK_USE(key)                                                                \
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", \
	     __func__, (key))

static_key *jump_entry_key(const jump_entry *e)
{
	return reinterpret_cast<static_key *>(e->key & ~1ul);
}
bool jump_entry_is_branch(const jump_entry *e) { return e->key & 1; }

jump_entry *static_key_entries(static_key *key)
{
	return reinterpret_cast<jump_entry *>(key->type & ~JUMP_TYPE_MASK);
}

void static_key_set_entries(static_key *key, jump_entry *entries)
{
	unsigned long e = reinterpret_cast<unsigned long>(entries);
	WARN_ON_ONCE(e & JUMP_TYPE_MASK);
	key->type = e | (key->type & JUMP_TYPE_MASK);
}

jump_label_type jump_label_type_of(const jump_entry *e)
{
	bool enabled = static_key_enabled_raw(jump_entry_key(e)) ||
		       atomic_read(&jump_entry_key(e)->enabled) < 0;
	return static_cast<jump_label_type>(enabled ^ jump_entry_is_branch(e));
}

bool kernel_text(unsigned long addr)
{
	auto a = reinterpret_cast<char *>(addr);
	return (a >= _stext && a < _etext) || (a >= __init_begin && a < __init_end);
}

void __jump_label_update(static_key *key, jump_entry *entry, jump_entry *stop)
{
	for (; entry < stop && jump_entry_key(entry) == key; entry++) {
		if (!entry->code)
			continue;
		if (kernel_text(entry->code))
			arch_jump_label_transform(entry, jump_label_type_of(entry));
		else
			WARN_ONCE(1, "can't patch jump_label at %pS",
				  reinterpret_cast<void *>(entry->code));
	}
}

void jump_label_update(static_key *key)
{
	jump_entry *entry = static_key_entries(key);
	if (entry)
		__jump_label_update(key, entry, __stop___jump_table);
}

int jump_label_cmp(const void *a, const void *b)
{
	auto ka = static_cast<const jump_entry *>(a)->key;
	auto kb = static_cast<const jump_entry *>(b)->key;
	return ka < kb ? -1 : ka > kb ? 1 : 0;
}

void jump_label_swap(void *a, void *b, int)
{
	jump_entry t = *static_cast<jump_entry *>(a);
	*static_cast<jump_entry *>(a) = *static_cast<jump_entry *>(b);
	*static_cast<jump_entry *>(b) = t;
}
} // namespace

void jump_label_lock(void) { mutex_lock(&jump_label_mutex); }
void jump_label_unlock(void) { mutex_unlock(&jump_label_mutex); }

int static_key_count(static_key *key)
{
	int n = atomic_read(&key->enabled);
	return n < 0 ? 1 : n;
}

void static_key_slow_inc_cpuslocked(static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	for (int v = atomic_read(&key->enabled); v > 0;)
		if (atomic_try_cmpxchg(&key->enabled, &v, v + 1))
			return;
	jump_label_lock();
	if (atomic_read(&key->enabled) == 0) {
		atomic_set(&key->enabled, -1);
		jump_label_update(key);
		__atomic_store_n(&key->enabled.counter, 1, __ATOMIC_RELEASE);
	} else {
		atomic_inc(&key->enabled);
	}
	jump_label_unlock();
}

void static_key_slow_inc(static_key *key)
{
	cpus_read_lock();
	static_key_slow_inc_cpuslocked(key);
	cpus_read_unlock();
}

void static_key_enable_cpuslocked(static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	if (atomic_read(&key->enabled) > 0) {
		WARN_ON_ONCE(atomic_read(&key->enabled) != 1);
		return;
	}
	jump_label_lock();
	if (atomic_read(&key->enabled) == 0) {
		atomic_set(&key->enabled, -1);
		jump_label_update(key);
		__atomic_store_n(&key->enabled.counter, 1, __ATOMIC_RELEASE);
	}
	jump_label_unlock();
}

void static_key_enable(static_key *key)
{
	cpus_read_lock();
	static_key_enable_cpuslocked(key);
	cpus_read_unlock();
}

void static_key_disable_cpuslocked(static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	if (atomic_read(&key->enabled) != 1) {
		WARN_ON_ONCE(atomic_read(&key->enabled) != 0);
		return;
	}
	jump_label_lock();
	if (atomic_cmpxchg(&key->enabled, 1, 0) == 1)
		jump_label_update(key);
	jump_label_unlock();
}

void static_key_disable(static_key *key)
{
	cpus_read_lock();
	static_key_disable_cpuslocked(key);
	cpus_read_unlock();
}

// With a rate limit the final disable is postponed: the count goes back to
// one and the work drops it later, unless someone enabled the key meanwhile.
static void __static_key_slow_dec_cpuslocked(static_key *key, unsigned long rate_limit,
					     delayed_work *work)
{
	int old = atomic_read(&key->enabled);
	while (old != 1 && !atomic_try_cmpxchg(&key->enabled, &old, old - 1))
		;
	if (old != 1) {
		WARN(old < 0, "jump label: negative count!\n");
		return;
	}
	jump_label_lock();
	if (atomic_dec_return(&key->enabled) == 0) {
		if (rate_limit) {
			atomic_inc(&key->enabled);
			queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, work, rate_limit);
		} else {
			jump_label_update(key);
		}
	}
	jump_label_unlock();
}

void static_key_slow_dec_cpuslocked(static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	__static_key_slow_dec_cpuslocked(key, 0, nullptr);
}

void static_key_slow_dec(static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	cpus_read_lock();
	__static_key_slow_dec_cpuslocked(key, 0, nullptr);
	cpus_read_unlock();
}

void jump_label_update_timeout(work_struct *work)
{
	static_key_deferred *key = container_of(to_delayed_work(work), static_key_deferred, work);
	cpus_read_lock();
	__static_key_slow_dec_cpuslocked(&key->key, 0, nullptr);
	cpus_read_unlock();
}

void static_key_slow_dec_deferred(static_key_deferred *key)
{
	STATIC_KEY_CHECK_USE(&key->key);
	cpus_read_lock();
	__static_key_slow_dec_cpuslocked(&key->key, key->timeout, &key->work);
	cpus_read_unlock();
}

void static_key_deferred_flush(static_key_deferred *key)
{
	STATIC_KEY_CHECK_USE(&key->key);
	flush_delayed_work(&key->work);
}

void jump_label_rate_limit(static_key_deferred *key, unsigned long rl)
{
	STATIC_KEY_CHECK_USE(&key->key);
	key->timeout = rl;
	INIT_DELAYED_WORK(&key->work, jump_label_update_timeout);
}

void __init jump_label_init(void)
{
	if (static_key_initialized)
		return;
	cpus_read_lock();
	jump_label_lock();
	jump_entry *start = __start___jump_table, *stop = __stop___jump_table;
	sort(start, stop - start, sizeof(jump_entry), jump_label_cmp, jump_label_swap);
	static_key *key = nullptr;
	for (jump_entry *e = start; e < stop; e++) {
		if (jump_label_type_of(e) == JUMP_LABEL_NOP)
			arch_jump_label_transform_static(e, JUMP_LABEL_NOP);
		static_key *k = jump_entry_key(e);
		if (k == key)
			continue;
		key = k;
		static_key_set_entries(key, e);
	}
	static_key_initialized = true;
	jump_label_unlock();
	cpus_read_unlock();
}

void jump_label_invalidate_initmem(void)
{
	for (jump_entry *e = __start___jump_table; e < __stop___jump_table; e++) {
		auto a = reinterpret_cast<char *>(e->code);
		if (a >= __init_begin && a < __init_end)
			e->code = 0;
	}
}

int jump_label_text_reserved(void *start, void *end)
{
	auto s = reinterpret_cast<unsigned long>(start), en = reinterpret_cast<unsigned long>(end);
	for (jump_entry *e = __start___jump_table; e < __stop___jump_table; e++)
		if (e->code <= en && e->code + 5 > s)
			return 1;
	return 0;
}
