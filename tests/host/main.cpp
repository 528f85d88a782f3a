// Host test runner: runs the suites linked into this program; an optional
// argument is a comma-separated list of suite name patterns.
int korva_ktest_run_host(const char *filter);

int main(int argc, char **argv)
{
	return korva_ktest_run_host(argc > 1 ? argv[1] : "") ? 1 : 0;
}
