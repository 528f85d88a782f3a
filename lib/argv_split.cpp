// Splitting a string into an argument vector. The words point into one
// private copy of the string, kept in the slot before argv[0] so that
// argv_free can release both.
#include <korva/ctype.h>
#include <korva/kstrtox.h>
#include <korva/slab.h>
#include <korva/string.h>

static int count_argc(const char *str)
{
	int count = 0;
	bool was_space;

	for (was_space = true; *str; str++) {
		if (isspace(*str)) {
			was_space = true;
		} else if (was_space) {
			was_space = false;
			count++;
		}
	}
	return count;
}

void argv_free(char **argv)
{
	argv--;
	kfree(argv[0]);
	kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	char *argv_str;
	bool was_space;
	char **argv, **argv_ret;
	int argc;

	argv_str = kstrndup(str, 4194304 - 1, gfp);
	if (!argv_str)
		return nullptr;

	argc = count_argc(argv_str);
	argv = static_cast<char **>(kmalloc_array(argc + 2, sizeof(*argv), gfp));
	if (!argv) {
		kfree(argv_str);
		return nullptr;
	}

	*argv = argv_str;
	argv_ret = ++argv;
	for (was_space = true; *argv_str; argv_str++) {
		if (isspace(*argv_str)) {
			was_space = true;
			*argv_str = 0;
		} else if (was_space) {
			was_space = false;
			*argv++ = argv_str;
		}
	}
	*argv = nullptr;

	if (argcp)
		*argcp = argc;
	return argv_ret;
}
