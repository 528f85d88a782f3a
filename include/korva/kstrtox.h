#pragma once
// Number parsing: the strict kstrto* family (0 or a negative errno, nothing
// stored on error), the lenient simple_strto* family and the command-line
// option helpers.
#include <korva/types.h>
#include <korva/uaccess.h>

// Bit 31 of the count returned by _parse_integer* marks a 64-bit overflow.
constexpr unsigned int KSTRTOX_OVERFLOW = 1u << 31;

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
				  size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int _kstrtol(const char *s, unsigned int base, long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtos16(const char *s, unsigned int base, s16 *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);
int kstrtos8(const char *s, unsigned int base, s8 *res);
int kstrtobool(const char *s, bool *res);
inline int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return _kstrtoul(s, base, res);
}
inline int kstrtol(const char *s, unsigned int base, long *res) { return _kstrtol(s, base, res); }
inline int kstrtou32(const char *s, unsigned int base, u32 *res) { return kstrtouint(s, base, res); }
inline int kstrtos32(const char *s, unsigned int base, s32 *res) { return kstrtoint(s, base, res); }
inline int kstrtou64(const char *s, unsigned int base, u64 *res)
{
	return kstrtoull(s, base, reinterpret_cast<unsigned long long *>(res));
}
inline int kstrtos64(const char *s, unsigned int base, s64 *res)
{
	return kstrtoll(s, base, reinterpret_cast<long long *>(res));
}

// The user-memory forms copy at most a type-dependent number of bytes from
// user space (longer input is cut) and convert that; -EFAULT on a bad copy.
int kstrtoull_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned long long *res);
int kstrtoll_from_user(user_ptr<const char> s, size_t count, unsigned int base, long long *res);
int kstrtoul_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned long *res);
int kstrtol_from_user(user_ptr<const char> s, size_t count, unsigned int base, long *res);
int kstrtouint_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned int *res);
int kstrtoint_from_user(user_ptr<const char> s, size_t count, unsigned int base, int *res);
int kstrtou16_from_user(user_ptr<const char> s, size_t count, unsigned int base, u16 *res);
int kstrtos16_from_user(user_ptr<const char> s, size_t count, unsigned int base, s16 *res);
int kstrtou8_from_user(user_ptr<const char> s, size_t count, unsigned int base, u8 *res);
int kstrtos8_from_user(user_ptr<const char> s, size_t count, unsigned int base, s8 *res);
int kstrtobool_from_user(user_ptr<const char> s, size_t count, bool *res);

unsigned long long simple_strntoull(const char *startp, size_t max_chars, char **endp,
				    unsigned int base);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);

char *next_arg(char *args, char **param, char **val);
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);

char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
