// The log ring with a small private ring swapped in: records of every length
// near the ring's end, wrap-around, truncation, the two renderings, the
// continuation buffer and the syslog actions. The host build also writes a
// read-all rendering for the standard dmesg tool to parse back.
#include "../printk/internal.h"
#include <korva/errno.h>
#include <korva/kmsg_dump.h>
#include <korva/ktest.h>
#include <korva/string.h>
#include <korva/user_ptr.h>
#ifndef KORVA_HOST
#include <korva/kthread.h>
#include <korva/sched.h>
#include <korva/sched_attr.h>
#endif

int do_syslog(int type, user_ptr<char> buf, int len, int source);

namespace {
constexpr u32 RING = 4096;
alignas(8) char ring[RING];

// Swaps the private ring in for one case and puts the kernel's back after.
// Any printk meanwhile would land in the private ring, so in the kernel
// the case runs at the top real-time priority, which on the test image's
// one CPU keeps other tasks (a worker reporting a clock calibration, say)
// from printing until it ends.
struct ring_fixture {
	char *saved_buf;
	u32 saved_len;
	u64 seqs[5];
	u32 idxs[5];
	size_t saved_partial;
	bool saved_time;
#ifndef KORVA_HOST
	int saved_policy = current->policy;
	sched_param saved_param = {static_cast<int>(current->rt_priority)};
#endif

	ring_fixture()
	{
#ifndef KORVA_HOST
		sched_param top = {MAX_RT_PRIO - 1};
		sched_setscheduler_nocheck(current, SCHED_FIFO, &top);
#endif
		logbuf_guard g;
		cont_flush();
		saved_buf = log_buf;
		saved_len = log_buf_len;
		u64 *s[5] = {&log_first_seq, &log_next_seq, &clear_seq, &syslog_seq, &console_seq};
		u32 *i[5] = {&log_first_idx, &log_next_idx, &clear_idx, &syslog_idx, &console_idx};
		for (int k = 0; k < 5; k++) {
			seqs[k] = *s[k];
			idxs[k] = *i[k];
			*s[k] = 0;
			*i[k] = 0;
		}
		saved_partial = syslog_partial;
		syslog_partial = 0;
		saved_time = printk_time;
		memset(ring, 0xaa, sizeof(ring));
		log_buf = ring;
		log_buf_len = RING;
	}
	~ring_fixture()
	{
		logbuf_guard g;
		cont_flush();
		log_buf = saved_buf;
		log_buf_len = saved_len;
		u64 *s[5] = {&log_first_seq, &log_next_seq, &clear_seq, &syslog_seq, &console_seq};
		u32 *i[5] = {&log_first_idx, &log_next_idx, &clear_idx, &syslog_idx, &console_idx};
		for (int k = 0; k < 5; k++) {
			*s[k] = seqs[k];
			*i[k] = idxs[k];
		}
		syslog_partial = saved_partial;
		printk_time = saved_time;
#ifndef KORVA_HOST
		sched_setscheduler_nocheck(current, saved_policy, &saved_param);
#endif
	}
	// The whole ring as empty with both indices at idx.
	void empty_at(u32 idx)
	{
		log_first_idx = log_next_idx = clear_idx = syslog_idx = console_idx = idx;
		log_first_seq = log_next_seq = clear_seq = syslog_seq = console_seq = 7;
	}
};

// Text of record n: its own number and a fill, an embedded newline in
// every seventh.
size_t make_text(unsigned n, unsigned len, char *out)
{
	for (unsigned i = 0; i < len; i++)
		out[i] = static_cast<char>('a' + (n + i) % 26);
	if (len > 4 && n % 7 == 3)
		out[len / 2] = '\n';
	return len;
}

int store(unsigned n, unsigned len, int level = 6, u64 ts = 0)
{
	char text[256];
	make_text(n, len, text);
	logbuf_guard g;
	return log_store(0, level, LOG_NEWLINE, ts ? ts : 1000000000ull * n + 1000 * n + 1, nullptr, 0,
			 text, static_cast<u16>(len));
}

user_ptr<char> uptr(char *p) { return user_ptr<char>::from_addr(reinterpret_cast<unsigned long>(p)); }
} // namespace

KTEST(log_ring, every_length_near_the_end_wraps_exactly_when_needed)
{
	ring_fixture f;
	for (unsigned len = 0; len < 40; len++) {
		u32 size = (16 + len + 3) & ~3u;
		// Room for the record and a marker after it with 4 bytes to
		// spare, exactly, or 4 bytes short (which forces the wrap).
		for (int delta = -4; delta <= 4; delta += 4) {
			u32 idx = RING - size - 16 + delta;
			f.empty_at(idx);
			KASSERT_EQ(store(len, len), static_cast<int>(len));
			bool wrapped = delta > 0;
			u32 want_next = wrapped ? size : idx + size;
			KEXPECT_EQ(log_next_idx, want_next);
			if (wrapped)
				KEXPECT_EQ(reinterpret_cast<printk_log *>(ring + idx)->len, 0);
			printk_log *msg = log_from_idx(log_first_idx);
			KEXPECT_EQ(msg->text_len, len);
			KEXPECT_EQ(msg->len, size);
			KEXPECT_EQ(log_next(log_first_idx), log_next_idx);
			char want[64];
			make_text(len, len, want);
			KEXPECT_MEMEQ(log_text(msg), want, len);
			// Padding is zeroed.
			for (u32 p = 16 + len; p < size; p++)
				KEXPECT_EQ(reinterpret_cast<char *>(msg)[p], 0);
		}
	}
}

KTEST(log_ring, empty_ring_at_the_end_measures_both_rooms)
{
	ring_fixture f;
	// Empty, next index 64 bytes before the end: the head room counts.
	f.empty_at(RING - 64);
	KEXPECT_EQ(log_make_free_space(1000), 0);
	KEXPECT_EQ(store(1, 200), 200);
	KEXPECT_EQ(log_next_idx, 216u);
}

KTEST(log_ring, wrap_around_keeps_the_newest_records_in_order)
{
	ring_fixture f;
	unsigned stored = 0;
	for (unsigned n = 0; n < 600; n++, stored++)
		KASSERT_EQ(store(n, n % 97), static_cast<int>(n % 97));
	KEXPECT_EQ(log_next_seq, 600u);
	KEXPECT_GT(log_first_seq, 100u);
	// Every stored record reads back as what was stored.
	u32 idx = log_first_idx;
	u32 bytes = 0;
	for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
		printk_log *msg = log_from_idx(idx);
		unsigned n = static_cast<unsigned>(seq);
		char want[128];
		make_text(n, n % 97, want);
		KASSERT_EQ(msg->text_len, n % 97);
		KEXPECT_MEMEQ(log_text(msg), want, n % 97);
		bytes += msg->len;
		idx = log_next(idx);
	}
	KEXPECT_EQ(idx, log_next_idx);
	KEXPECT_LE(bytes, RING);
	KEXPECT_GT(bytes, RING - 2 * (16 + 100));
}

KTEST(log_ring, an_oversized_message_is_cut_to_a_quarter)
{
	ring_fixture f;
	char text[RING];
	memset(text, 'z', sizeof(text));
	const char dict[] = "SUBSYSTEM=x";
	logbuf_guard g;
	int n = log_store(0, 3, LOG_NEWLINE, 5, dict, sizeof(dict) - 1, text, RING - 8);
	KEXPECT_EQ(n, static_cast<int>(RING / 4 + 11));
	printk_log *msg = log_from_idx(log_first_idx);
	KEXPECT_EQ(msg->dict_len, 0);
	KEXPECT_MEMEQ(log_text(msg) + RING / 4, "<truncated>", 11);
}

KTEST(log_ring, plain_rendering_prefixes_every_line)
{
	ring_fixture f;
	{
		logbuf_guard g;
		log_store(3, 5, LOG_NEWLINE, 12345678901ull, nullptr, 0, "one\ntwo", 7);
	}
	printk_log *msg = log_from_idx(log_first_idx);
	char buf[128];
	size_t n = msg_print_text(msg, true, buf, sizeof(buf));
	buf[n] = 0;
	KEXPECT_STREQ(buf, "<29>[   12.345678] one\n<29>[   12.345678] two\n");
	KEXPECT_EQ(msg_print_text(msg, true, nullptr, 0), n);
	// A buffer too small for both lines gets the first only.
	n = msg_print_text(msg, true, buf, 30);
	buf[n] = 0;
	KEXPECT_STREQ(buf, "<29>[   12.345678] one\n");
	printk_time = false;
	n = msg_print_text(msg, false, buf, sizeof(buf));
	buf[n] = 0;
	KEXPECT_STREQ(buf, "one\ntwo\n");
}

KTEST(log_ring, extended_rendering_escapes_and_lists_the_dictionary)
{
	ring_fixture f;
	const char dict[] = "SUBSYSTEM=pci\0DEVICE=+pci:0000:00:01.0";
	{
		logbuf_guard g;
		log_store(0, 4, static_cast<log_flags>(LOG_NEWLINE | LOG_CONT), 2500000, dict,
			  sizeof(dict) - 1, "a\\b\tc", 5);
	}
	printk_log *msg = log_from_idx(log_first_idx);
	char buf[256];
	size_t n = msg_print_ext_header(buf, sizeof(buf), msg, 42);
	n += msg_print_ext_body(buf + n, sizeof(buf) - n, log_dict(msg), msg->dict_len, log_text(msg),
				msg->text_len);
	buf[n] = 0;
	KEXPECT_STREQ(buf, "4,42,2500,c;a\\x5cb\\x09c\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n");
	// A short buffer cuts the output, never overruns it.
	char small[8];
	memset(small, 0x55, sizeof(small));
	KEXPECT_EQ(msg_print_ext_body(small, 6, nullptr, 0, "a\\b", 3), 6u);
	KEXPECT_EQ(small[6], 0x55);
}

KTEST(log_ring, requested_sizes_round_to_powers_of_two)
{
	static const struct {
		u64 req;
		unsigned long want;
	} cases[] = {
		{3ull << 20, 4ul << 20},
		{100ull << 10, 0},
		{256ull << 10, 0},
		{(256ull << 10) + 1, 512ul << 10},
		{5ull << 30, 1ul << 31},
	};
	unsigned long saved = new_log_buf_len;
	for (const auto &c : cases) {
		new_log_buf_len = 0;
		log_buf_len_update(c.req);
		KEXPECT_EQ(new_log_buf_len, c.want);
	}
	new_log_buf_len = saved;
}

namespace {
int store_fmt(int level, const char *fmt, ...) __printf(2, 3);
int store_fmt(int level, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	logbuf_guard g;
	int n = vprintk_store(0, level, nullptr, 0, fmt, ap);
	va_end(ap);
	return n;
}
printk_log *msg_at(u64 seq)
{
	u32 idx = log_first_idx;
	for (u64 s = log_first_seq; s < seq; s++)
		idx = log_next(idx);
	return log_from_idx(idx);
}
const char *text_of(u64 seq)
{
	static char buf[LOG_LINE_MAX + 1];
	printk_log *m = msg_at(seq);
	memcpy(buf, log_text(m), m->text_len);
	buf[m->text_len] = 0;
	return buf;
}
} // namespace

KTEST(log_ring, level_prefixes_and_continuations)
{
	ring_fixture f;
	store_fmt(LOGLEVEL_DEFAULT, KERN_ERR "start ");
	store_fmt(LOGLEVEL_DEFAULT, KERN_CONT "middle ");
	store_fmt(LOGLEVEL_DEFAULT, KERN_CONT "end\n");
	KASSERT_EQ(log_next_seq, 1u);
	KEXPECT_STREQ(text_of(0), "start middle end");
	KEXPECT_EQ(log_from_idx(0)->level, 3);

	// Two prefixes: the level is taken and the fragment continues.
	store_fmt(LOGLEVEL_DEFAULT, KERN_CONT KERN_WARNING "x\n");
	KEXPECT_EQ(msg_at(log_next_seq - 1)->level, 4);
	KEXPECT_EQ(msg_at(log_next_seq - 1)->flags & LOG_CONT, LOG_CONT);
	// An explicit level wins over the text's, whose prefix is still cut.
	store_fmt(2, KERN_INFO "y\n");
	KEXPECT_STREQ(text_of(log_next_seq - 1), "y");

	// Past 793 bytes a line is stored; a fragment that would overflow
	// 992 bytes flushes first.
	u64 before = log_next_seq;
	char chunk[401];
	memset(chunk, 'q', 400);
	chunk[400] = 0;
	store_fmt(LOGLEVEL_DEFAULT, "%s", chunk);
	store_fmt(LOGLEVEL_DEFAULT, KERN_CONT "%s", chunk);
	KEXPECT_EQ(log_next_seq, before + 1); // 800 > 793: flushed
	store_fmt(LOGLEVEL_DEFAULT, "%s", chunk);
	store_fmt(LOGLEVEL_DEFAULT, KERN_CONT "%s", chunk);
	store_fmt(LOGLEVEL_DEFAULT, KERN_CONT "%s\n", chunk);
	KEXPECT_EQ(log_next_seq, before + 3);
}

#ifdef KORVA_HOST
extern const void *host_printk_owner;
KTEST(log_ring, a_foreign_fragment_flushes_the_line)
{
	ring_fixture f;
	int a, b;
	host_printk_owner = &a;
	store_fmt(LOGLEVEL_DEFAULT, "from A ");
	host_printk_owner = &b;
	store_fmt(LOGLEVEL_DEFAULT, KERN_CONT "from B\n");
	host_printk_owner = nullptr;
	KASSERT_EQ(log_next_seq, 2u);
	KEXPECT_STREQ(text_of(0), "from A ");
	KEXPECT_STREQ(text_of(1), "from B");
	KEXPECT_EQ(msg_at(1)->flags & LOG_CONT, LOG_CONT);
}
#endif

KTEST(log_ring, syslog_reads_partially_then_consumes)
{
	ring_fixture f;
	printk_time = false;
	{
		logbuf_guard g;
		log_store(0, 6, LOG_NEWLINE, 1, nullptr, 0, "0123456789012345678901234567890123456", 37);
	}
	char buf[64];
	// "<6>" + 37 + "\n" = 41 bytes, read 10 at a time.
	KEXPECT_EQ(do_syslog(9, nullptr, 0, 0), 41);
	KEXPECT_EQ(do_syslog(2, uptr(buf), 10, 0), 10);
	KEXPECT_MEMEQ(buf, "<6>0123456", 10);
	KEXPECT_EQ(do_syslog(9, nullptr, 0, 0), 31);
	KEXPECT_EQ(do_syslog(2, uptr(buf), 10, 0), 10);
	KEXPECT_MEMEQ(buf, "7890123456", 10);
	KEXPECT_EQ(do_syslog(2, uptr(buf), 64, 0), 21);
	KEXPECT_EQ(do_syslog(9, nullptr, 0, 0), 0);
	KEXPECT_EQ(do_syslog(9, nullptr, 0, 1), 0);
}

KTEST(log_ring, syslog_read_all_returns_the_newest_that_fit)
{
	ring_fixture f;
	printk_time = false;
	for (int n = 0; n < 5; n++) {
		char t[8] = {'r', 'e', 'c', static_cast<char>('0' + n)};
		logbuf_guard g;
		log_store(0, 6, LOG_NEWLINE, 1, nullptr, 0, t, 4);
	}
	char buf[64];
	// Each record renders as 8 bytes; 20 bytes hold the newest two.
	KEXPECT_EQ(do_syslog(3, uptr(buf), 20, 0), 16);
	KEXPECT_MEMEQ(buf, "<6>rec3\n<6>rec4\n", 16);
	KEXPECT_EQ(do_syslog(4, uptr(buf), 64, 0), 40);
	KEXPECT_EQ(do_syslog(3, uptr(buf), 64, 0), 0);
	KEXPECT_EQ(do_syslog(10, nullptr, 0, 0), static_cast<int>(RING));
	KEXPECT_EQ(do_syslog(2, nullptr, 5, 0), -EINVAL);
	KEXPECT_EQ(do_syslog(11, nullptr, 0, 0), -EINVAL);
}

KTEST(log_ring, syslog_console_level_actions)
{
	int saved[4];
	memcpy(saved, console_printk, sizeof(saved));
	static const struct {
		int len, ret, level;
	} cases[] = {{0, -EINVAL, 7}, {9, -EINVAL, 7}, {1, 0, 1}, {8, 0, 8}, {3, 0, 3}};
	for (const auto &c : cases) {
		console_loglevel = 7;
		KEXPECT_EQ(do_syslog(8, nullptr, c.len, 0), c.ret);
		KEXPECT_EQ(console_loglevel, c.level);
	}
	console_loglevel = 7;
	minimum_console_loglevel = 2;
	KEXPECT_EQ(do_syslog(8, nullptr, 1, 0), 0);
	KEXPECT_EQ(console_loglevel, 2);
	console_loglevel = 6;
	KEXPECT_EQ(do_syslog(6, nullptr, 0, 0), 0); // off: to the minimum
	KEXPECT_EQ(console_loglevel, 2);
	KEXPECT_EQ(do_syslog(6, nullptr, 0, 0), 0); // a second off keeps the first saved level
	KEXPECT_EQ(do_syslog(7, nullptr, 0, 0), 0);
	KEXPECT_EQ(console_loglevel, 6);
	memcpy(console_printk, saved, sizeof(saved));
}

namespace {
struct test_dumper {
	kmsg_dumper d;
	char buf[512];
	size_t len;
	bool got;
	size_t lines;
};
test_dumper td;
void dump_buffer(kmsg_dumper *d, kmsg_dump_reason)
{
	td.got = kmsg_dump_get_buffer(d, false, td.buf, sizeof(td.buf), &td.len);
	char line[64];
	size_t l;
	kmsg_dump_rewind(d);
	td.lines = 0;
	while (kmsg_dump_get_line(d, true, line, sizeof(line), &l))
		td.lines++;
}
} // namespace

KTEST(log_ring, dumpers_read_the_newest_records_and_lines)
{
	ring_fixture f;
	printk_time = false;
	for (int n = 0; n < 100; n++)
		store(static_cast<unsigned>(n), 4);
	td = {};
	td.d.dump = dump_buffer;
	td.d.max_reason = KMSG_DUMP_OOPS;
	KASSERT_EQ(kmsg_dump_register(&td.d), 0);
	KEXPECT_EQ(kmsg_dump_register(&td.d), -EBUSY);
	kmsg_dump(KMSG_DUMP_RESTART); // above the dumper's limit
	KEXPECT_FALSE(td.got);
	kmsg_dump(KMSG_DUMP_PANIC);
	KEXPECT_TRUE(td.got);
	// Records are counted with "<6>" (8 bytes): the newest 63 fit 512 and
	// render in 5 bytes each without it.
	KEXPECT_EQ(td.len, 63u * 5u);
	KEXPECT_EQ(td.lines, static_cast<size_t>(log_next_seq - log_first_seq));
	KEXPECT_EQ(kmsg_dump_unregister(&td.d), 0);
	KEXPECT_EQ(kmsg_dump_unregister(&td.d), -EINVAL);
}

#ifdef KORVA_HOST
extern "C" int korva_host_write_file(const char *path, const char *data, unsigned long n);
extern "C" const char *korva_host_getenv(const char *name);

// Writes the syslog read-all rendering of a wrapped ring and, from the test's
// own model of what was stored, the listing that "dmesg -F <dump> -x" must
// print for it; the build compares the two.
KTEST(log_ring, dmesg_reads_back_a_wrapped_ring)
{
	const char *dir = korva_host_getenv("KORVA_DMESG_DIR");
	if (!dir)
		KTEST_SKIP("KORVA_DMESG_DIR not set");
	ring_fixture f;
	static const char *const lvl[] = {"emerg", "alert", "crit", "err", "warn", "notice", "info", "debug"};
	for (unsigned n = 0; n < 700; n++)
		KASSERT_GT(store(n, 1 + n % 89, static_cast<int>(n % 8)) + 1, 0);
	KASSERT_GT(log_first_seq, 0u);

	static char dump[RING * 2], want[RING * 3];
	int n = do_syslog(3, uptr(dump), sizeof(dump), 0);
	KASSERT_GT(n, 0);
	size_t w = 0;
	for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
		unsigned k = static_cast<unsigned>(seq);
		char text[128];
		size_t len = make_text(k, 1 + k % 89, text);
		u64 ts = 1000000000ull * k + 1000 * k + 1;
		const char *p = text, *end = text + len;
		while (p <= end) {
			const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
			if (!nl)
				nl = end;
			w += scnprintf(want + w, sizeof(want) - w, "kern  :%-6s: [%5lu.%06lu] %.*s\n",
				       lvl[k % 8], static_cast<unsigned long>(ts / 1000000000ull),
				       static_cast<unsigned long>(ts % 1000000000ull / 1000),
				       static_cast<int>(nl - p), p);
			p = nl + 1;
		}
	}
	char path[256];
	snprintf(path, sizeof(path), "%s/dump.txt", dir);
	KEXPECT_EQ(korva_host_write_file(path, dump, n), 0);
	snprintf(path, sizeof(path), "%s/want.txt", dir);
	KEXPECT_EQ(korva_host_write_file(path, want, w), 0);
}
#endif
