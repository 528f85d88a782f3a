// BogoMIPS figures and the once-per-processor calibration.
#include "../calibrate.h"
#include <korva/ktest.h>

KTEST(calibrate, bogomips_line)
{
	struct {
		unsigned long lpj;
		const char *line;
	} cases[] = {
		{4000000, "2000.00 BogoMIPS (lpj=4000000)\n"},
		{1234567, "617.28 BogoMIPS (lpj=1234567)\n"},
		{4096, "2.04 BogoMIPS (lpj=4096)\n"},
		{1999, "0.99 BogoMIPS (lpj=1999)\n"},
		{0, "0.00 BogoMIPS (lpj=0)\n"},
	};
	for (const auto &c : cases) {
		char buf[64];
		format_bogomips(buf, sizeof(buf), c.lpj);
		KEXPECT_STREQ(buf, c.line);
	}
}

KTEST(calibrate, second_call_keeps_the_processors_value)
{
	unsigned long saved_preset = preset_lpj;
	preset_lpj = 4000000;
	calibrate_delay();
	unsigned long first = loops_per_jiffy;
	preset_lpj = first + 1;
	calibrate_delay();
	KEXPECT_EQ(loops_per_jiffy, first);
	preset_lpj = saved_preset;
}
