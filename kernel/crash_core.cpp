// Parsing of "crashkernel=": a plain size, a list of sizes chosen by the
// machine's memory, or a size that asks for memory above (",high") or below
// (",low") 4 GiB, each optionally with a fixed base.
#include <korva/crash_core.h>
#include <korva/errno.h>
#include <korva/ioport.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/string.h>

resource crashk_res = {0, 0, "Crash kernel", 0x81000200, IORES_DESC_CRASH_KERNEL, nullptr, nullptr, nullptr};
resource crashk_low_res = {0, 0, "Crash kernel", 0x81000200, IORES_DESC_CRASH_KERNEL, nullptr, nullptr, nullptr};

namespace {

constexpr const char CRASHKERNEL[] = "crashkernel=";
constexpr size_t CRASHKERNEL_LEN = sizeof(CRASHKERNEL) - 1;

const char *value_end(const char *p)
{
	while (*p && *p != ' ')
		p++;
	return p;
}

bool ends_with(const char *start, const char *end, const char *suffix)
{
	size_t n = strlen(suffix);
	return static_cast<size_t>(end - start) >= n && !strncmp(end - n, suffix, n);
}

// The value of the last option of the wanted form: with the suffix, or
// (suffix null) with neither suffix.
const char *get_last_crashkernel(const char *cmdline, const char *suffix)
{
	const char *found = nullptr;
	for (const char *p = strstr(cmdline, CRASHKERNEL); p; p = strstr(p + 1, CRASHKERNEL)) {
		const char *value = p + CRASHKERNEL_LEN;
		const char *end = value_end(value);
		bool high = ends_with(value, end, ",high"), low = ends_with(value, end, ",low");
		if (suffix ? ends_with(value, end, suffix) : !(high || low))
			found = value;
	}
	return found;
}

int parse_crashkernel_mem(const char *cmdline, unsigned long long system_ram,
			  unsigned long long *crash_size, unsigned long long *crash_base)
{
	const char *cur = cmdline;
	char *tmp;
	do {
		unsigned long long start = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("crashkernel: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (*cur != '-') {
			pr_warn("crashkernel: '-' expected\n");
			return -EINVAL;
		}
		cur++;
		unsigned long long end = ~0ull;
		if (*cur != ':') {
			end = memparse(cur, &tmp);
			if (cur == tmp) {
				pr_warn("crashkernel: Memory value expected\n");
				return -EINVAL;
			}
			cur = tmp;
			if (end <= start) {
				pr_warn("crashkernel: end <= start\n");
				return -EINVAL;
			}
		}
		if (*cur != ':') {
			pr_warn("crashkernel: ':' expected\n");
			return -EINVAL;
		}
		cur++;
		unsigned long long size = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (size >= system_ram) {
			pr_warn("crashkernel: invalid size\n");
			return -EINVAL;
		}
		if (system_ram >= start && system_ram < end) {
			*crash_size = size;
			break;
		}
	} while (*cur++ == ',');

	if (*crash_size == 0) {
		pr_info("crashkernel size resulted in zero bytes\n");
		return 0;
	}
	while (*cur && *cur != ' ' && *cur != '@')
		cur++;
	if (*cur == '@') {
		cur++;
		*crash_base = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("Memory value expected after '@'\n");
			return -EINVAL;
		}
	}
	return 0;
}

int parse_crashkernel_simple(const char *cmdline, unsigned long long *crash_size,
			     unsigned long long *crash_base)
{
	const char *cur = cmdline;
	char *tmp;
	*crash_size = memparse(cmdline, &tmp);
	if (cmdline == tmp) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	cur = tmp;
	if (*cur == '@') {
		*crash_base = memparse(cur + 1, &tmp);
	} else if (*cur != ' ' && *cur != '\0') {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	return 0;
}

int parse_crashkernel_suffix(const char *cmdline, unsigned long long *crash_size, const char *suffix)
{
	char *tmp;
	*crash_size = memparse(cmdline, &tmp);
	if (cmdline == tmp) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	const char *cur = tmp;
	size_t n = strlen(suffix);
	if (strncmp(cur, suffix, n)) {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	cur += n;
	if (*cur != ' ' && *cur != '\0') {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	return 0;
}

int __parse_crashkernel(const char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
			unsigned long long *crash_base, const char *suffix)
{
	*crash_size = 0;
	*crash_base = 0;
	const char *ck = get_last_crashkernel(cmdline, suffix);
	if (!ck)
		return -EINVAL;
	if (suffix)
		return parse_crashkernel_suffix(ck, crash_size, suffix);

	// A colon before the value's end makes it the ranged form.
	for (const char *p = ck; *p && *p != ' '; p++)
		if (*p == ':')
			return parse_crashkernel_mem(ck, system_ram, crash_size, crash_base);
	return parse_crashkernel_simple(ck, crash_size, crash_base);
}

} // namespace

int parse_crashkernel(const char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
		      unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, nullptr);
}

int parse_crashkernel_high(const char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
			   unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, ",high");
}

int parse_crashkernel_low(const char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
			  unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, ",low");
}
