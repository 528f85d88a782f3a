// Cases that must fail: they show that a failed assertion reaches the verdict
// in both the host programs and the test image. Never part of the ordinary
// test lists.
#include <korva/ktest.h>

KTEST(ktest_selfcheck, failing_expectation_is_reported)
{
	int answer = 41;
	KEXPECT_EQ(answer, 42);
}

KTEST(ktest_selfcheck, passing_case_still_passes)
{
	KEXPECT_EQ(1 + 1, 2);
}
