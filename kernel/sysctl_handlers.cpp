// The generic sysctl handlers: text to and from ints, unsigned ints,
// unsigned longs and strings, with the policy for writes at a nonzero file
// position.
#include <korva/bitmap.h>
#include <korva/ctype.h>
#include <korva/errno.h>
#include <korva/jiffies.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/sysctl.h>
#include <korva/uaccess.h>

int sysctl_writes_strict = 1;

namespace {
constexpr int SYSCTL_WRITES_LEGACY = -1, SYSCTL_WRITES_WARN = 0;
constexpr size_t TMPBUFLEN = 22;
constexpr size_t KBUF_MAX = 4096 - 1;
constexpr int INT_MAX_ = 0x7fffffff;
constexpr unsigned long USER_HZ = 100;
const char proc_wspace_sep[] = {' ', '\t', '\n'};

#ifdef KORVA_HOST
const char *task_comm(void) { return "host"; }
#else
const char *task_comm(void) { return current->comm; }
#endif

void warn_sysctl_write(ctl_table *table)
{
	static bool warned;
	if (warned)
		return;
	warned = true;
	pr_warn("%s wrote to %s when file position was not 0!\n"
		"This will not be supported in the future. To silence this\n"
		"warning, set kernel.sysctl_writes_strict = -1\n",
		task_comm(), table->procname);
}

// True when a write at a nonzero position is to be ignored.
bool proc_first_pos_non_zero_ignore(loff_t *ppos, ctl_table *table)
{
	if (!*ppos)
		return false;
	switch (sysctl_writes_strict) {
	case SYSCTL_WRITES_LEGACY:
		return false;
	case SYSCTL_WRITES_WARN:
		warn_sysctl_write(table);
		return false;
	default:
		return true;
	}
}

size_t proc_skip_spaces(char **buf)
{
	char *tmp = *buf;
	while (isspace(*tmp))
		tmp++;
	size_t ret = tmp - *buf;
	*buf = tmp;
	return ret;
}

// Automatic base; fails on overflow of an unsigned long.
int strtoul_checked(const char *s, char **end, unsigned long *res)
{
	unsigned base = 10;
	if (s[0] == '0') {
		if ((s[1] == 'x' || s[1] == 'X') && isxdigit(s[2])) {
			base = 16;
			s += 2;
		} else {
			base = 8;
		}
	}
	unsigned long v = 0;
	for (;; s++) {
		unsigned d;
		if (*s >= '0' && *s <= '9')
			d = *s - '0';
		else if (*s >= 'a' && *s <= 'f')
			d = *s - 'a' + 10;
		else if (*s >= 'A' && *s <= 'F')
			d = *s - 'A' + 10;
		else
			break;
		if (d >= base)
			break;
		if (v > (~0ul - d) / base)
			return -EINVAL;
		v = v * base + d;
	}
	*end = const_cast<char *>(s);
	*res = v;
	return 0;
}

int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
		  unsigned perm_tr_len, char *tr)
{
	char tmp[TMPBUFLEN];
	char *p = tmp;
	size_t len = *size;
	if (!len)
		return -EINVAL;
	if (len > TMPBUFLEN - 1)
		len = TMPBUFLEN - 1;
	memcpy(tmp, *buf, len);
	tmp[len] = 0;

	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	} else {
		*neg = false;
	}
	if (!isdigit(*p))
		return -EINVAL;
	if (strtoul_checked(p, &p, val))
		return -EINVAL;
	len = p - tmp;
	// A number that fills the whole window may have been cut.
	if (len == TMPBUFLEN - 1)
		return -EINVAL;
	if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
		return -EINVAL;
	if (tr && len < *size)
		*tr = *p;
	*buf += len;
	*size -= len;
	return 0;
}

int proc_put_long(user_ptr<void> *buf, size_t *size, unsigned long val, bool neg)
{
	char tmp[TMPBUFLEN];
	snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
	size_t len = strlen(tmp);
	if (len > *size)
		len = *size;
	if (copy_to_user(*buf, tmp, len))
		return -EFAULT;
	*size -= len;
	*buf = *buf + static_cast<long>(len);
	return 0;
}

int proc_put_char(user_ptr<void> *buf, size_t *size, char c)
{
	if (*size) {
		if (copy_to_user(*buf, &c, 1))
			return -EFAULT;
		(*size)--;
		*buf = *buf + 1;
	}
	return 0;
}

typedef int int_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		if (*negp) {
			if (*lvalp > static_cast<unsigned long>(INT_MAX_) + 1)
				return -EINVAL;
			*valp = static_cast<int>(-*lvalp);
		} else {
			if (*lvalp > static_cast<unsigned long>(INT_MAX_))
				return -EINVAL;
			*valp = static_cast<int>(*lvalp);
		}
	} else {
		int val = *valp;
		*negp = val < 0;
		*lvalp = val < 0 ? -static_cast<unsigned long>(val) : static_cast<unsigned long>(val);
	}
	return 0;
}

int __do_proc_dointvec(void *tbl_data, ctl_table *table, int write, user_ptr<void> buffer,
		       size_t *lenp, loff_t *ppos, int_conv *conv, void *data)
{
	int *i;
	size_t left;
	int vleft, first = 1, err = 0;
	char *kbuf = nullptr, *p = nullptr;

	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	i = static_cast<int *>(tbl_data);
	vleft = table->maxlen / static_cast<int>(sizeof(*i));
	left = *lenp;
	if (!conv)
		conv = do_proc_dointvec_conv;

	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > KBUF_MAX)
			left = KBUF_MAX;
		p = kbuf = memdup_user_nul(buffer, left);
		if (IS_ERR(kbuf))
			return static_cast<int>(PTR_ERR(kbuf));
	}

	for (; left && vleft--; i++, first = 0) {
		unsigned long lval;
		bool neg;
		if (write) {
			left -= proc_skip_spaces(&p);
			if (!left)
				break;
			err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep,
					    sizeof(proc_wspace_sep), nullptr);
			if (err)
				break;
			if (conv(&neg, &lval, i, 1, data)) {
				err = -EINVAL;
				break;
			}
		} else {
			if (conv(&neg, &lval, i, 0, data)) {
				err = -EINVAL;
				break;
			}
			if (!first)
				err = proc_put_char(&buffer, &left, '\t');
			if (err)
				break;
			err = proc_put_long(&buffer, &left, lval, neg);
			if (err)
				break;
		}
	}

	if (!write && !first && left && !err)
		err = proc_put_char(&buffer, &left, '\n');
	if (write && !err && left)
		left -= proc_skip_spaces(&p);
	if (write) {
		kfree(kbuf);
		if (first)
			return err ? err : -EINVAL;
	}
	*lenp -= left;
out:
	*ppos += *lenp;
	return err;
}

struct do_proc_dointvec_minmax_conv_param {
	int *min;
	int *max;
};

int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
				 void *data)
{
	auto *param = static_cast<do_proc_dointvec_minmax_conv_param *>(data);
	if (!write)
		return do_proc_dointvec_conv(negp, lvalp, valp, write, nullptr);
	int tmp;
	int ret = do_proc_dointvec_conv(negp, lvalp, &tmp, write, nullptr);
	if (ret)
		return ret;
	if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
		return -EINVAL;
	*valp = tmp;
	return 0;
}

int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		if (*lvalp > static_cast<unsigned long>(INT_MAX_) / HZ)
			return 1;
		*valp = *negp ? -static_cast<int>(*lvalp * HZ) : static_cast<int>(*lvalp * HZ);
	} else {
		int val = *valp;
		*negp = val < 0;
		unsigned long lval = val < 0 ? -static_cast<unsigned long>(val) : val;
		*lvalp = lval / HZ;
	}
	return 0;
}

int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
					 void *)
{
	if (write) {
		if (*lvalp > 3689348814741910300ul)
			return 1;
		// A value that converts past the int range would come back with
		// its sign flipped.
		unsigned long j = clock_t_to_jiffies(*lvalp);
		if (j > static_cast<unsigned long>(INT_MAX_))
			return 1;
		*valp = *negp ? -static_cast<int>(j) : static_cast<int>(j);
	} else {
		int val = *valp;
		*negp = val < 0;
		unsigned long lval = val < 0 ? -static_cast<unsigned long>(val) : val;
		*lvalp = lval * USER_HZ / HZ;
	}
	return 0;
}

int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
				     void *)
{
	if (write) {
		// The milliseconds are an int: a negative one (or a magnitude past
		// 32 bits) converts to the largest offset and is refused below.
		if (*lvalp > 0xffffffffu)
			return 1;
		unsigned int ms = static_cast<unsigned int>(*lvalp);
		unsigned long jif = __msecs_to_jiffies(*negp ? -ms : ms);
		if (jif > static_cast<unsigned long>(INT_MAX_))
			return 1;
		*valp = static_cast<int>(jif);
	} else {
		int val = *valp;
		*negp = val < 0;
		unsigned long lval = val < 0 ? -static_cast<unsigned long>(val) : val;
		*lvalp = lval * (1000 / HZ);
	}
	return 0;
}

int do_proc_douintvec_w(unsigned *tbl_data, ctl_table *table, user_ptr<void> buffer,
			size_t *lenp, loff_t *ppos, unsigned *min, unsigned *max)
{
	int err = 0;
	size_t left = *lenp;
	bool neg;
	unsigned long lval;

	if (left > KBUF_MAX)
		left = KBUF_MAX;
	char *kbuf = memdup_user_nul(buffer, left);
	if (IS_ERR(kbuf))
		return -EINVAL;
	char *p = kbuf;
	left -= proc_skip_spaces(&p);
	if (!left) {
		err = -EINVAL;
		goto out_free;
	}
	err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep),
			    nullptr);
	if (err || neg || lval > 0xfffffffful) {
		err = -EINVAL;
		goto out_free;
	}
	if ((min && *min > lval) || (max && *max < lval)) {
		err = -EINVAL;
		goto out_free;
	}
	*tbl_data = static_cast<unsigned>(lval);
	// The whole write counts as consumed.
out_free:
	kfree(kbuf);
	(void)table;
	(void)ppos;
	return err;
}

int do_proc_douintvec(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
		      loff_t *ppos, unsigned *min, unsigned *max)
{
	if (!table->data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	if (table->maxlen != static_cast<int>(sizeof(unsigned))) {
		*lenp = 0;
		return -EINVAL;
	}
	auto *val = static_cast<unsigned *>(table->data);
	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table)) {
			*ppos += *lenp;
			return 0;
		}
		return do_proc_douintvec_w(val, table, buffer, lenp, ppos, min, max);
	}
	size_t left = *lenp;
	int err = proc_put_long(&buffer, &left, *val, false);
	if (!err && left)
		err = proc_put_char(&buffer, &left, '\n');
	*lenp -= left;
	*ppos += *lenp;
	return err;
}

int __do_proc_doulongvec_minmax(void *data, ctl_table *table, int write, user_ptr<void> buffer,
				size_t *lenp, loff_t *ppos, unsigned long convmul,
				unsigned long convdiv)
{
	unsigned long *i, *min, *max;
	int vleft, first = 1, err = 0;
	size_t left;
	char *kbuf = nullptr, *p = nullptr;

	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	i = static_cast<unsigned long *>(data);
	min = static_cast<unsigned long *>(table->extra1);
	max = static_cast<unsigned long *>(table->extra2);
	vleft = table->maxlen / static_cast<int>(sizeof(unsigned long));
	left = *lenp;

	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > KBUF_MAX)
			left = KBUF_MAX;
		p = kbuf = memdup_user_nul(buffer, left);
		if (IS_ERR(kbuf))
			return static_cast<int>(PTR_ERR(kbuf));
	}

	for (; left && vleft--; i++, first = 0) {
		unsigned long val;
		if (write) {
			bool neg;
			left -= proc_skip_spaces(&p);
			if (!left)
				break;
			err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep,
					    sizeof(proc_wspace_sep), nullptr);
			if (err)
				break;
			if (neg)
				continue; // its element keeps its value
			// A product past the unsigned long range would wrap to a
			// small value that passes the bounds.
			if (val > ~0ul / convmul) {
				err = -EINVAL;
				break;
			}
			val = convmul * val / convdiv;
			if ((min && val < *min) || (max && val > *max)) {
				err = -EINVAL;
				break;
			}
			*i = val;
		} else {
			val = convdiv * (*i) / convmul;
			if (!first) {
				err = proc_put_char(&buffer, &left, '\t');
				if (err)
					break;
			}
			err = proc_put_long(&buffer, &left, val, false);
			if (err)
				break;
		}
	}

	if (!write && !first && left && !err)
		err = proc_put_char(&buffer, &left, '\n');
	if (write && !err)
		left -= proc_skip_spaces(&p);
	if (write) {
		kfree(kbuf);
		if (first)
			return err ? err : -EINVAL;
	}
	*lenp -= left;
out:
	*ppos += *lenp;
	return err;
}
} // namespace

int proc_dostring(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	if (write && *ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN)
		warn_sysctl_write(table);

	char *data = static_cast<char *>(table->data);
	size_t maxlen = table->maxlen;
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		size_t len;
		if (sysctl_writes_strict == 1) {
			len = strlen(data);
			if (len > maxlen - 1)
				len = maxlen - 1;
			if (*ppos > static_cast<loff_t>(len))
				return 0;
			len = *ppos;
		} else {
			// Not strict: the write starts over at 0.
			len = 0;
		}
		*ppos += *lenp;
		auto src = buffer.cast<const char>();
		while (len < maxlen - 1 && src.addr() - buffer.addr() < *lenp) {
			char c;
			if (get_user(c, src))
				return -EFAULT;
			if (c == 0 || c == '\n')
				break;
			data[len++] = c;
			src = src + 1;
		}
		data[len] = 0;
	} else {
		size_t len = strlen(data);
		if (len > maxlen)
			len = maxlen;
		if (*ppos > static_cast<loff_t>(len)) {
			*lenp = 0;
			return 0;
		}
		data += *ppos;
		len -= *ppos;
		if (len > *lenp)
			len = *lenp;
		if (len && copy_to_user(buffer, data, len))
			return -EFAULT;
		if (len < *lenp) {
			if (put_user('\n', buffer.cast<char>() + static_cast<long>(len)))
				return -EFAULT;
			len++;
		}
		*lenp = len;
		*ppos += len;
	}
	return 0;
}

int proc_dointvec(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
			 loff_t *ppos)
{
	do_proc_dointvec_minmax_conv_param param = {static_cast<int *>(table->extra1),
						    static_cast<int *>(table->extra2)};
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos,
				  do_proc_dointvec_minmax_conv, &param);
}

int proc_douintvec(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_douintvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_douintvec_minmax(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
			  loff_t *ppos)
{
	return do_proc_douintvec(table, write, buffer, lenp, ppos,
				 static_cast<unsigned *>(table->extra1),
				 static_cast<unsigned *>(table->extra2));
}

int proc_dointvec_jiffies(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
			  loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos,
				  do_proc_dointvec_jiffies_conv, nullptr);
}

int proc_dointvec_userhz_jiffies(ctl_table *table, int write, user_ptr<void> buffer,
				 size_t *lenp, loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos,
				  do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
			     loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos,
				  do_proc_dointvec_ms_jiffies_conv, nullptr);
}

int proc_doulongvec_minmax(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
			   loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(ctl_table *table, int write, user_ptr<void> buffer,
				      size_t *lenp, loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000);
}

namespace {
void proc_skip_char(char **buf, size_t *size, char v)
{
	while (*size && **buf == v) {
		(*buf)++;
		(*size)--;
	}
}

// Parses "a", "a-b" items separated by "," (newlines between items
// allowed) into tmp. A write longer than the kernel buffer is cut; the
// item the cut falls into is left unconsumed for the caller's next write.
int proc_bitmap_parse(char *p, size_t *leftp, bool cut, unsigned long *tmp, unsigned long bitmap_len)
{
	static const char tr_a[] = {'-', ',', '\n'}, tr_b[] = {',', '\n', 0};
	size_t left = *leftp;
	int err = 0;
	proc_skip_char(&p, &left, '\n');
	while (left) {
		size_t saved_left = left;
		unsigned long val_a, val_b;
		bool neg;
		char c = 0;
		err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
		if (left <= 1 && cut) {
			left = saved_left;
			err = 0;
			break;
		}
		if (err)
			break;
		if (val_a >= bitmap_len || neg) {
			err = -EINVAL;
			break;
		}
		val_b = val_a;
		if (left) {
			p++;
			left--;
		}
		if (c == '-') {
			err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
			if (!left && cut) {
				left = saved_left;
				err = 0;
				break;
			}
			if (err)
				break;
			if (val_b >= bitmap_len || neg || val_a > val_b) {
				err = -EINVAL;
				break;
			}
			if (left) {
				p++;
				left--;
			}
		}
		bitmap_set(tmp, static_cast<unsigned>(val_a), static_cast<unsigned>(val_b - val_a + 1));
		proc_skip_char(&p, &left, '\n');
	}
	*leftp = left;
	return err;
}
} // namespace

int proc_do_large_bitmap(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	size_t left = *lenp;
	unsigned long bitmap_len = static_cast<unsigned long>(table->maxlen);
	unsigned long *bitmap = table->data ? *static_cast<unsigned long **>(table->data) : nullptr;
	if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	int err = 0;
	unsigned long *tmp_bitmap = nullptr;
	if (write) {
		bool cut = false;
		if (left > KBUF_MAX) {
			left = KBUF_MAX;
			cut = true;
		}
		char *kbuf = memdup_user_nul(buffer, left);
		if (IS_ERR(kbuf))
			return static_cast<int>(PTR_ERR(kbuf));
		tmp_bitmap = bitmap_zalloc(static_cast<unsigned>(bitmap_len), GFP_KERNEL);
		if (!tmp_bitmap) {
			kfree(kbuf);
			return -ENOMEM;
		}
		err = proc_bitmap_parse(kbuf, &left, cut, tmp_bitmap, bitmap_len);
		kfree(kbuf);
		// What was cut off counts as not consumed.
		left += *lenp - (cut ? KBUF_MAX : *lenp);
	} else {
		bool first = true;
		unsigned long bit_b = 0;
		while (left) {
			unsigned long bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
			if (bit_a >= bitmap_len)
				break;
			bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
			if (!first && (err = proc_put_char(&buffer, &left, ',')))
				break;
			if ((err = proc_put_long(&buffer, &left, bit_a, false)))
				break;
			if (bit_a != bit_b) {
				if ((err = proc_put_char(&buffer, &left, '-')))
					break;
				if ((err = proc_put_long(&buffer, &left, bit_b, false)))
					break;
			}
			first = false;
			bit_b++;
		}
		if (!err)
			err = proc_put_char(&buffer, &left, '\n');
	}
	if (!err) {
		if (write) {
			if (*ppos)
				bitmap_or(bitmap, bitmap, tmp_bitmap, static_cast<unsigned>(bitmap_len));
			else
				bitmap_copy(bitmap, tmp_bitmap, static_cast<unsigned>(bitmap_len));
		}
		*lenp -= left;
		*ppos += *lenp;
	}
	bitmap_free(tmp_bitmap);
	return err;
}
