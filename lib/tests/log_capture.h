#pragma once
// Collects what the log prints while a case runs, through a boot console, so
// that registering it leaves the other consoles alone.
#include <korva/console.h>
#include <korva/string.h>

struct log_capture {
	char text[4096];
	size_t len;
	console con;

	static void write(console *con, const char *s, unsigned n)
	{
		auto *c = static_cast<log_capture *>(con->data);
		size_t room = sizeof(c->text) - 1 - c->len;
		if (n > room)
			n = static_cast<unsigned>(room);
		memcpy(c->text + c->len, s, n);
		c->len += n;
		c->text[c->len] = '\0';
	}
	void start()
	{
		len = 0;
		text[0] = '\0';
		memset(&con, 0, sizeof(con));
		strcpy(con.name, "ktestcap");
		con.write = write;
		con.flags = CON_BOOT;
		con.data = this;
		register_console(&con);
	}
	void stop() { unregister_console(&con); }
	bool has(const char *s) const { return strstr(text, s) != nullptr; }
	// A warning was reported from a site in the named source file.
	bool warned_in(const char *file) const
	{
		for (const char *p = text; (p = strstr(p, "WARNING: ")); p++) {
			const char *eol = strchr(p, '\n');
			const char *f = strstr(p, file);
			if (f && (!eol || f < eol))
				return true;
		}
		return false;
	}
	size_t count(const char *s) const
	{
		size_t n = 0;
		for (const char *p = text; (p = strstr(p, s)); p++)
			n++;
		return n;
	}
};
