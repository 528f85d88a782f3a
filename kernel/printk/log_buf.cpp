// The kernel log ring: records, room-making, truncation, the two renderings
// every reader shares, and the enlargement of the ring at boot.
#include "internal.h"
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/sched_clock.h>
#include <korva/string.h>

alignas(LOG_ALIGN) char __log_buf[__LOG_BUF_LEN];
char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;
unsigned long new_log_buf_len;

u64 log_first_seq, log_next_seq, clear_seq, syslog_seq, console_seq;
u32 log_first_idx, log_next_idx, clear_idx, syslog_idx, console_idx;
size_t syslog_partial;
u64 exclusive_console_stop_seq;
bool printk_time = true;
DEFINE_RAW_SPINLOCK(logbuf_lock);
DEFINE_PER_CPU(int, printk_context);
DECLARE_WAIT_QUEUE_HEAD(log_wait);

printk_log *log_from_idx(u32 idx)
{
	auto *msg = reinterpret_cast<printk_log *>(log_buf + idx);
	// A wrap marker sends the reader to the record at the start.
	if (!msg->len)
		return reinterpret_cast<printk_log *>(log_buf);
	return msg;
}

u32 log_next(u32 idx)
{
	auto *msg = reinterpret_cast<printk_log *>(log_buf + idx);
	if (!msg->len)
		return reinterpret_cast<printk_log *>(log_buf)->len;
	return idx + msg->len;
}

static bool logbuf_has_space(u32 msg_size, bool empty)
{
	u32 free;
	if (log_next_idx > log_first_idx || empty)
		free = kstd::max(log_buf_len - log_next_idx, log_first_idx);
	else
		free = log_first_idx - log_next_idx;
	// Keep room for a wrap marker behind the record.
	return free >= msg_size + sizeof(printk_log);
}

int log_make_free_space(u32 msg_size)
{
	while (log_first_seq < log_next_seq && !logbuf_has_space(msg_size, false)) {
		log_first_idx = log_next(log_first_idx);
		log_first_seq++;
	}
	if (clear_seq < log_first_seq) {
		clear_seq = log_first_seq;
		clear_idx = log_first_idx;
	}
	if (logbuf_has_space(msg_size, log_first_seq == log_next_seq))
		return 0;
	return -ENOMEM;
}

static u32 msg_used_size(u16 text_len, u16 dict_len, u32 *pad_len)
{
	u32 size = sizeof(printk_log) + text_len + dict_len;
	*pad_len = (-size) & (LOG_ALIGN - 1);
	return size + *pad_len;
}

static const char trunc_msg[] = "<truncated>";
constexpr u16 TRUNC_LEN = sizeof(trunc_msg) - 1;

// Cuts a message that cannot fit to a quarter of the ring and drops its
// dictionary; the caller appends the truncation mark.
static u32 truncate_msg(u16 *text_len, u16 *trunc_msg_len, u16 *dict_len, u32 *pad_len)
{
	u32 max_text_len = log_buf_len / 4;
	if (*text_len > max_text_len)
		*text_len = static_cast<u16>(max_text_len);
	*trunc_msg_len = TRUNC_LEN;
	*dict_len = 0;
	return msg_used_size(static_cast<u16>(*text_len + *trunc_msg_len), 0, pad_len);
}

int log_store(int facility, int level, log_flags flags, u64 ts_nsec, const char *dict,
	      u16 dict_len, const char *text, u16 text_len)
{
	u16 trunc_msg_len = 0;
	u32 pad_len;
	u32 size = msg_used_size(text_len, dict_len, &pad_len);

	if (log_make_free_space(size)) {
		size = truncate_msg(&text_len, &trunc_msg_len, &dict_len, &pad_len);
		if (log_make_free_space(size))
			return 0;
	}

	if (log_next_idx + size + sizeof(printk_log) > log_buf_len) {
		memset(log_buf + log_next_idx, 0, sizeof(printk_log));
		log_next_idx = 0;
	}

	auto *msg = reinterpret_cast<printk_log *>(log_buf + log_next_idx);
	memcpy(log_text(msg), text, text_len);
	msg->text_len = text_len;
	if (trunc_msg_len) {
		memcpy(log_text(msg) + text_len, trunc_msg, trunc_msg_len);
		msg->text_len = static_cast<u16>(msg->text_len + trunc_msg_len);
	}
	if (dict_len)
		memcpy(log_dict(msg), dict, dict_len);
	msg->dict_len = dict_len;
	msg->facility = static_cast<u8>(facility);
	msg->level = static_cast<u8>(level & 7);
	msg->flags = static_cast<u8>(flags & 0x1f);
	msg->ts_nsec = ts_nsec ? ts_nsec : local_clock();
	memset(log_dict(msg) + dict_len, 0, pad_len);
	msg->len = static_cast<u16>(size);

	log_next_seq++;
	log_next_idx += msg->len;
	return msg->text_len;
}

static size_t print_syslog(unsigned level, char *buf)
{
	return sprintf(buf, "<%u>", level);
}

static size_t print_time(u64 ts, char *buf)
{
	if (!printk_time)
		return 0;
	unsigned long secs = static_cast<unsigned long>(ts / 1000000000ull);
	unsigned long rem_nsec = static_cast<unsigned long>(ts % 1000000000ull);
	if (!buf)
		return snprintf(nullptr, 0, "[%5lu.000000] ", secs);
	return sprintf(buf, "[%5lu.%06lu] ", secs, rem_nsec / 1000);
}

static size_t print_prefix(const printk_log *msg, bool syslog, char *buf)
{
	size_t len = 0;
	unsigned prefix = (static_cast<unsigned>(msg->facility) << 3) | msg->level;

	if (syslog) {
		if (buf) {
			len += print_syslog(prefix, buf);
		} else {
			len += 3;
			len += prefix > 999 ? 3 : prefix > 99 ? 2 : prefix > 9 ? 1 : 0;
		}
	}
	len += print_time(msg->ts_nsec, buf ? buf + len : nullptr);
	return len;
}

size_t msg_print_text(const printk_log *msg, bool syslog, char *buf, size_t size)
{
	const char *text = log_text(msg);
	size_t text_size = msg->text_len;
	size_t len = 0;

	do {
		const char *next = static_cast<const char *>(memchr(text, '\n', text_size));
		size_t text_len;
		if (next) {
			text_len = next - text;
			next++;
			text_size -= next - text;
		} else {
			text_len = text_size;
		}

		if (buf) {
			// Only whole lines: the record is cut at a line boundary.
			if (print_prefix(msg, syslog, nullptr) + text_len + 1 >= size - len)
				break;
			len += print_prefix(msg, syslog, buf + len);
			memcpy(buf + len, text, text_len);
			len += text_len;
			buf[len++] = '\n';
		} else {
			len += print_prefix(msg, syslog, nullptr);
			len += text_len;
			len++;
		}
		text = next;
	} while (text);

	return len;
}

size_t msg_print_ext_header(char *buf, size_t size, const printk_log *msg, u64 seq)
{
	u64 ts_usec = msg->ts_nsec / 1000;
	return scnprintf(buf, size, "%u,%llu,%llu,%c;",
			 (static_cast<unsigned>(msg->facility) << 3) | msg->level,
			 static_cast<unsigned long long>(seq), static_cast<unsigned long long>(ts_usec),
			 (msg->flags & LOG_CONT) ? 'c' : '-');
}

// Writes c, escaped when it is a control byte, DEL or above, or a
// backslash; never passes the end (an escape may be cut short).
static char *ext_put(char *p, char *e, unsigned char c)
{
	if (c < ' ' || c >= 127 || c == '\\')
		p += scnprintf(p, e - p, "\\x%02x", c);
	else if (p < e)
		*p++ = static_cast<char>(c);
	return p;
}

size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len,
			  const char *text, size_t text_len)
{
	char *p = buf, *e = buf + size;

	for (size_t i = 0; i < text_len; i++)
		p = ext_put(p, e, static_cast<unsigned char>(text[i]));
	if (p < e)
		*p++ = '\n';

	if (dict_len && p < e) {
		bool line = true;
		for (size_t i = 0; i < dict_len; i++) {
			unsigned char c = static_cast<unsigned char>(dict[i]);
			if (line) {
				if (p < e)
					*p++ = ' ';
				line = false;
			}
			if (c == '\0') {
				if (p < e)
					*p++ = '\n';
				line = true;
				continue;
			}
			p = ext_put(p, e, c);
		}
		if (p < e)
			*p++ = '\n';
	}
	return p - buf;
}

void log_buf_len_update(u64 size)
{
	if (size > (1ull << 31)) {
		pr_err("log_buf over 2G is not supported.\n");
		size = 1ull << 31;
	}
	if (size)
		size = roundup_pow_of_two(size);
	if (size > log_buf_len)
		new_log_buf_len = static_cast<unsigned long>(size);
}

static int __init log_buf_len_setup(char *str)
{
	if (!str)
		return -EINVAL;
	log_buf_len_update(memparse(str, &str));
	return 0;
}
early_param("log_buf_len", log_buf_len_setup);

char *log_buf_addr_get(void) { return log_buf; }
u32 log_buf_len_get(void) { return log_buf_len; }
