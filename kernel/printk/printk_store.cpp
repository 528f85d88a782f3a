// The store step of printk: level prefixes, the continuation buffer, and the
// hand-over of whole records to the ring.
#include "internal.h"
#include <korva/sched.h>
#include <korva/sched_clock.h>
#include <korva/string.h>

int nr_ext_console_drivers;

// Fragments of one line from one task are gathered here and stored as one
// record, so that lines built piecewise are not split between records.
static struct {
	char buf[LOG_LINE_MAX];
	size_t len;
	const void *owner;
	u64 ts_nsec;
	u8 level;
	u8 facility;
	log_flags flags;
} cont;

#ifdef KORVA_HOST
const void *host_printk_owner;
static const void *printk_owner(void) { return host_printk_owner; }
#else
static const void *printk_owner(void) { return current; }
#endif

void cont_flush(void)
{
	if (cont.len == 0)
		return;
	log_store(cont.facility, cont.level, cont.flags, cont.ts_nsec, nullptr, 0, cont.buf,
		  static_cast<u16>(cont.len));
	cont.len = 0;
}

static bool cont_add(int facility, int level, log_flags flags, const char *text, size_t len)
{
	// Extended consoles show every fragment with its own header.
	if (nr_ext_console_drivers || cont.len + len > sizeof(cont.buf)) {
		cont_flush();
		return false;
	}
	if (!cont.len) {
		cont.facility = static_cast<u8>(facility);
		cont.level = static_cast<u8>(level);
		cont.owner = printk_owner();
		cont.ts_nsec = local_clock();
		cont.flags = flags;
	}
	memcpy(cont.buf + cont.len, text, len);
	cont.len += len;

	if (flags & LOG_NEWLINE) {
		cont.flags = static_cast<log_flags>(cont.flags | LOG_NEWLINE);
		cont_flush();
	}
	// Past 80% of the buffer, a line is stored rather than risk a cut.
	if (cont.len > (sizeof(cont.buf) * 80) / 100)
		cont_flush();
	return true;
}

static size_t log_output(int facility, int level, log_flags lflags, const char *dict,
			 size_t dictlen, char *text, size_t text_len)
{
	if (cont.len) {
		if (cont.owner == printk_owner() && (lflags & LOG_CONT)) {
			if (cont_add(facility, level, lflags, text, text_len))
				return text_len;
		}
		cont_flush();
	}
	if (!text_len && (lflags & LOG_CONT))
		return 0;
	if (!(lflags & LOG_NEWLINE)) {
		if (cont_add(facility, level, lflags, text, text_len))
			return text_len;
	}
	return log_store(facility, level, lflags, 0, dict, static_cast<u16>(dictlen), text,
			 static_cast<u16>(text_len));
}


int vprintk_store(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
		  va_list args)
{
	static char textbuf[LOG_LINE_MAX];
	char *text = textbuf;
	log_flags lflags = static_cast<log_flags>(0);

	size_t text_len = vscnprintf(text, sizeof(textbuf), fmt, args);
	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		lflags = static_cast<log_flags>(lflags | LOG_NEWLINE);
	}

	if (facility == 0) {
		while (text_len >= 2 && text[0] == KERN_SOH_ASCII) {
			char kind = text[1];
			if (kind >= '0' && kind <= '7') {
				if (level == LOGLEVEL_DEFAULT)
					level = kind - '0';
				lflags = static_cast<log_flags>(lflags | LOG_PREFIX);
			} else if (kind == 'd') {
				lflags = static_cast<log_flags>(lflags | LOG_PREFIX);
			} else if (kind == 'c') {
				lflags = static_cast<log_flags>(lflags | LOG_CONT);
			} else {
				break;
			}
			text += 2;
			text_len -= 2;
		}
	}

	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;
	if (dict)
		lflags = static_cast<log_flags>(lflags | LOG_PREFIX | LOG_NEWLINE);

	return static_cast<int>(log_output(facility, level, lflags, dict, dictlen, text, text_len));
}
