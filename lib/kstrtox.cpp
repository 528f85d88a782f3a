// Strict integer conversion for text written by users: one optional sign,
// digits, at most one trailing newline, and nothing stored unless the whole
// text is a number that fits.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>

#include <korva/uaccess.h>

static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long r;
	unsigned int rv;

	s = _parse_integer_fixup_radix(s, &base);
	rv = _parse_integer(s, base, &r);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = r;
	return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		rv = _kstrtoull(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		if (static_cast<long long>(-tmp) > 0)
			return -ERANGE;
		*res = -tmp;
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if (static_cast<long long>(tmp) < 0)
			return -ERANGE;
		*res = tmp;
	}
	return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	*res = tmp;
	return 0;
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);
	if (rv < 0)
		return rv;
	*res = tmp;
	return 0;
}

template <typename T> static int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != static_cast<T>(tmp))
		return -ERANGE;
	*res = static_cast<T>(tmp);
	return 0;
}

template <typename T> static int kstrto_signed(const char *s, unsigned int base, T *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != static_cast<T>(tmp))
		return -ERANGE;
	*res = static_cast<T>(tmp);
	return 0;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return kstrto_unsigned(s, base, res); }
int kstrtoint(const char *s, unsigned int base, int *res) { return kstrto_signed(s, base, res); }
int kstrtou16(const char *s, unsigned int base, u16 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos16(const char *s, unsigned int base, s16 *res) { return kstrto_signed(s, base, res); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos8(const char *s, unsigned int base, s8 *res) { return kstrto_signed(s, base, res); }

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y':
	case 'Y':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

// At most N bytes are copied: a sign, the longest number of the type in base
// 2 and a newline; longer input is cut to that size.
template <size_t N, typename T, typename F>
static int kstrto_from_user(user_ptr<const char> s, size_t count, unsigned int base, T *res, F conv)
{
	char buf[N + 1];
	count = kstd::min(count, N);
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return conv(buf, base, res);
}

int kstrtoull_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned long long *res)
{
	return kstrto_from_user<66>(s, count, base, res, kstrtoull);
}
int kstrtoll_from_user(user_ptr<const char> s, size_t count, unsigned int base, long long *res)
{
	return kstrto_from_user<66>(s, count, base, res, kstrtoll);
}
int kstrtoul_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned long *res)
{
	return kstrto_from_user<66>(s, count, base, res, _kstrtoul);
}
int kstrtol_from_user(user_ptr<const char> s, size_t count, unsigned int base, long *res)
{
	return kstrto_from_user<66>(s, count, base, res, _kstrtol);
}
int kstrtouint_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned int *res)
{
	return kstrto_from_user<34>(s, count, base, res, kstrtouint);
}
int kstrtoint_from_user(user_ptr<const char> s, size_t count, unsigned int base, int *res)
{
	return kstrto_from_user<34>(s, count, base, res, kstrtoint);
}
int kstrtou16_from_user(user_ptr<const char> s, size_t count, unsigned int base, u16 *res)
{
	return kstrto_from_user<18>(s, count, base, res, kstrtou16);
}
int kstrtos16_from_user(user_ptr<const char> s, size_t count, unsigned int base, s16 *res)
{
	return kstrto_from_user<18>(s, count, base, res, kstrtos16);
}
int kstrtou8_from_user(user_ptr<const char> s, size_t count, unsigned int base, u8 *res)
{
	return kstrto_from_user<10>(s, count, base, res, kstrtou8);
}
int kstrtos8_from_user(user_ptr<const char> s, size_t count, unsigned int base, s8 *res)
{
	return kstrto_from_user<10>(s, count, base, res, kstrtos8);
}

int kstrtobool_from_user(user_ptr<const char> s, size_t count, bool *res)
{
	char buf[4];
	count = kstd::min(count, static_cast<size_t>(3));
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return kstrtobool(buf, res);
}
