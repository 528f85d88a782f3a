// The kernel log.
//
// INTERIM (docs/interim.md): a flat 2^18-byte text log with level markers and
// synchronous console output, enough for start-up messages; the record ring,
// syslog, /dev/kmsg and console locking come with the kernel-services issue.
#include <korva/console.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/string.h>

int console_printk[4] = {CONSOLE_LOGLEVEL_DEFAULT, MESSAGE_LOGLEVEL_DEFAULT, 1,
			 CONSOLE_LOGLEVEL_DEFAULT};

console *console_drivers;
console *early_console;

namespace {
constexpr size_t LOG_BUF_LEN = 1u << 18;
char log_buf[LOG_BUF_LEN];
size_t log_len; // bytes used; once full, further text is dropped from the log
bool line_open; // the last message did not end with a newline
int last_level = MESSAGE_LOGLEVEL_DEFAULT;

void log_store(const char *text, size_t n)
{
	size_t room = LOG_BUF_LEN - log_len;
	if (n > room)
		n = room;
	memcpy(log_buf + log_len, text, n);
	log_len += n;
}

void call_consoles(const char *text, size_t n)
{
	for (console *con = console_drivers; con; con = con->next)
		if (con->flags & CON_ENABLED)
			con->write(con, text, static_cast<unsigned>(n));
}
} // namespace

int vprintk(const char *fmt, va_list args)
{
	// Room for the longest command line and its prefix.
	char text[2304];
	int len = vscnprintf(text, sizeof(text), fmt, args);
	const char *p = text;
	int level = -1;
	bool cont = false;

	while (p[0] == KERN_SOH_ASCII && p[1]) {
		if (p[1] >= '0' && p[1] <= '7')
			level = p[1] - '0';
		else if (p[1] == 'c')
			cont = true;
		p += 2;
		len -= 2;
	}
	if (cont && line_open) {
		level = last_level;
	} else {
		if (line_open) {
			log_store("\n", 1);
			if (last_level < console_loglevel)
				call_consoles("\n", 1);
		}
		if (level < 0)
			level = console_printk[1];
		char marker[2] = {KERN_SOH_ASCII, static_cast<char>('0' + level)};
		log_store(marker, 2);
	}
	log_store(p, len);
	line_open = len > 0 && p[len - 1] != '\n';
	last_level = level;
	if (level < console_loglevel)
		call_consoles(p, len);
	return len;
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

int early_printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	if (!early_console)
		return 0;
	va_start(ap, fmt);
	int n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_console->write(early_console, buf, n);
	return n;
}

// Replays the stored log, without level markers, to a console that asks for
// the messages printed before it existed.
static void replay_log(console *con)
{
	size_t i = 0;
	while (i < log_len) {
		if (log_buf[i] == KERN_SOH_ASCII && i + 1 < log_len) {
			int level = log_buf[i + 1] - '0';
			i += 2;
			size_t start = i;
			while (i < log_len && log_buf[i] != KERN_SOH_ASCII)
				i++;
			if (level < console_loglevel)
				con->write(con, log_buf + start, static_cast<unsigned>(i - start));
		} else {
			i++;
		}
	}
}

void register_console(console *con)
{
	// A real console replaces the boot consoles.
	if (!(con->flags & CON_BOOT)) {
		for (console **pp = &console_drivers; *pp;) {
			if ((*pp)->flags & CON_BOOT)
				*pp = (*pp)->next;
			else
				pp = &(*pp)->next;
		}
	}
	con->flags |= CON_ENABLED;
	if (con->index < 0)
		con->index = 0;
	if (con->flags & CON_PRINTBUFFER)
		replay_log(con);
	con->next = console_drivers;
	console_drivers = con;
}

int unregister_console(console *con)
{
	for (console **pp = &console_drivers; *pp; pp = &(*pp)->next) {
		if (*pp == con) {
			*pp = con->next;
			return 0;
		}
	}
	return -1;
}
