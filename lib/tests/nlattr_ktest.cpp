// Netlink attribute warnings in the running kernel: malformed input from
// user space must not be able to flood the log.
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/netlink.h>
#include <korva/string.h>

#include "log_capture.h"

namespace {
// Counts how often a pattern appears in what the log prints while a case
// runs.
struct line_counter {
	const char *pattern;
	log_capture cap;
	void start(const char *p)
	{
		pattern = p;
		cap.start();
	}
	int stop()
	{
		cap.stop();
		return static_cast<int>(cap.count(pattern));
	}
};
line_counter counter;

const nla_policy policy[2] = {{}, {NLA_U32, 0, nullptr}};

alignas(4) u8 buf[16];

int put_u32_attr(int payload_len)
{
	memset(buf, 0, sizeof(buf));
	nlattr *nla = reinterpret_cast<nlattr *>(buf);
	nla->nla_len = static_cast<u16>(NLA_HDRLEN + payload_len);
	nla->nla_type = 1;
	return nla_total_size(payload_len);
}
} // namespace

KTEST(nlattr_warn, leftover_and_length_warnings_are_rate_limited)
{
	nlattr *tb[2];
	// Earlier suites may have printed these warnings, in an interval that
	// began at any time (a state that has never printed takes its start from
	// its first use): one warning to pin the interval, then move past it, so
	// the counts below start from a fresh burst whatever ran before.
	auto fresh_interval = [](auto warn) {
		jiffies += 100 * HZ;
		warn();
		jiffies += 100 * HZ;
	};

	int len = put_u32_attr(4) + 3; // three stray bytes after the attribute
	auto leftover = [&] {
		return nla_parse(tb, 1, reinterpret_cast<nlattr *>(buf), len, policy, nullptr);
	};
	fresh_interval(leftover);
	counter.start("bytes leftover after parsing attributes");
	for (int i = 0; i < 12; i++)
		KEXPECT_EQ(leftover(), 0);
	KEXPECT_EQ(counter.stop(), 10);

	// The length warning has a limit of its own.
	len = put_u32_attr(6);
	auto bad_length = [&] {
		return nla_validate(reinterpret_cast<nlattr *>(buf), len, 1, policy, nullptr);
	};
	fresh_interval(bad_length);
	counter.start("attribute type 1 has an invalid length");
	for (int i = 0; i < 12; i++)
		KEXPECT_EQ(bad_length(), 0);
	KEXPECT_EQ(counter.stop(), 10);

	// Once the interval has passed the warning is printed again.
	jiffies += 5 * HZ + 1;
	counter.start("has an invalid length");
	KEXPECT_EQ(nla_validate(reinterpret_cast<nlattr *>(buf), len, 1, policy, nullptr), 0);
	KEXPECT_EQ(counter.stop(), 1);
}
