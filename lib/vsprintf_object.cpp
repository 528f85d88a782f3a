// %pR and %pr (resources), %pd and %pD (path components), %pg (block
// devices).
#include "vsprintf_ptr.h"

#include <korva/blkdev.h>
#include <korva/ctype.h>
#include <korva/dcache.h>
#include <korva/ioport.h>
#include <korva/kernel.h>
#include <korva/rcupdate.h>
#include <korva/string.h>

static constexpr printf_spec make_spec(int width, u8 flags, u8 base, int precision)
{
	return printf_spec{FORMAT_TYPE_NONE, width, flags, base, precision};
}

char *resource_string(char *buf, char *end, const resource *res, printf_spec spec, const char *fmt)
{
	static constexpr printf_spec io_spec = make_spec(6, SPECIAL | SMALL | ZEROPAD, 16, -1);
	static constexpr printf_spec mem_spec = make_spec(10, SPECIAL | SMALL | ZEROPAD, 16, -1);
	static constexpr printf_spec bus_spec = make_spec(2, SMALL | ZEROPAD, 16, -1);
	static constexpr printf_spec dec_spec = make_spec(0, 0, 10, -1);
	static constexpr printf_spec str_spec = make_spec(-1, LEFT, 0, 10);

	// Enough for "[irq <20 digits>-<20 digits> 64bit pref window disabled]".
	char sym[75];
	char *p = sym, *pend = sym + sizeof(sym);
	bool decode = fmt[0] == 'R';
	const printf_spec *specp;

	*p++ = '[';
	if (res->flags & IORESOURCE_IO) {
		p = string(p, pend, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & IORESOURCE_MEM) {
		p = string(p, pend, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & IORESOURCE_IRQ) {
		p = string(p, pend, "irq ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & IORESOURCE_DMA) {
		p = string(p, pend, "dma ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & IORESOURCE_BUS) {
		p = string(p, pend, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		p = string(p, pend, "??? ", str_spec);
		specp = &mem_spec;
		decode = false;
	}
	if (decode && (res->flags & IORESOURCE_UNSET)) {
		p = string(p, pend, "size ", str_spec);
		p = number(p, pend, resource_size(res), *specp);
	} else {
		p = number(p, pend, res->start, *specp);
		if (res->start != res->end) {
			*p++ = '-';
			p = number(p, pend, res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & IORESOURCE_MEM_64)
			p = string(p, pend, " 64bit", str_spec);
		if (res->flags & IORESOURCE_PREFETCH)
			p = string(p, pend, " pref", str_spec);
		if (res->flags & IORESOURCE_WINDOW)
			p = string(p, pend, " window", str_spec);
		if (res->flags & IORESOURCE_DISABLED)
			p = string(p, pend, " disabled", str_spec);
	} else {
		p = string(p, pend, " flags ", str_spec);
		p = number(p, pend, res->flags, default_flag_spec);
	}
	*p++ = ']';
	*p = '\0';
	return string(buf, end, sym, spec);
}

char *dentry_name(char *buf, char *end, const dentry *d, printf_spec spec, const char *fmt)
{
	const char *array[4], *s;
	const dentry *p;
	int depth;
	int i, n;

	switch (fmt[1]) {
	case '2':
	case '3':
	case '4':
		depth = fmt[1] - '0';
		break;
	default:
		depth = 1;
	}

	// Names and parents may change under the walk; RCU keeps what it read
	// from being freed, and each pointer is read only once.
	rcu_read_lock();
	for (i = 0; i < depth; i++, d = p) {
		p = READ_ONCE(d->d_parent);
		array[i] = READ_ONCE(d->d_name.name);
		if (p == d) {
			// The root: an empty name, so the path starts with "/".
			if (i)
				array[i] = "";
			i++;
			break;
		}
	}
	s = array[--i];
	for (n = 0; n != spec.precision; n++, buf++) {
		char c = *s++;
		if (!c) {
			if (!i)
				break;
			c = '/';
			s = array[--i];
		}
		if (buf < end)
			*buf = c;
	}
	rcu_read_unlock();
	return widen_string(buf, n, end, spec);
}

char *bdev_name(char *buf, char *end, const block_device *bdev, printf_spec spec, const char *fmt)
{
	const gendisk *hd = bdev->bd_disk;

	buf = string(buf, end, hd->disk_name, spec);
	if (bdev->bd_part && bdev->bd_part->partno) {
		size_t len = strlen(hd->disk_name);
		if (len && isdigit(hd->disk_name[len - 1])) {
			if (buf < end)
				*buf = 'p';
			buf++;
		}
		buf = number(buf, end, bdev->bd_part->partno, spec);
	}
	return buf;
}
