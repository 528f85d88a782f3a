// The low-memory corruption check, off unless "memory_corruption_check" asks
// for it.
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>

static int memory_corruption_check = -1;
static unsigned corruption_check_size = 64 * 1024;
static unsigned corruption_check_period = 60;

static int __init set_corruption_check(char *arg)
{
	if (!arg) {
		pr_err("memory_corruption_check config string not provided\n");
		return -EINVAL;
	}
	unsigned long val;
	int ret = kstrtoul(arg, 10, &val);
	if (ret)
		return ret;
	memory_corruption_check = static_cast<int>(val);
	return 0;
}
early_param("memory_corruption_check", set_corruption_check);

static int __init set_corruption_check_period(char *arg)
{
	if (!arg) {
		pr_err("memory_corruption_check_period config string not provided\n");
		return -EINVAL;
	}
	unsigned long val;
	int ret = kstrtoul(arg, 10, &val);
	if (ret)
		return ret;
	corruption_check_period = static_cast<unsigned>(val);
	return 0;
}
early_param("memory_corruption_check_period", set_corruption_check_period);

static int __init set_corruption_check_size(char *arg)
{
	if (!arg) {
		pr_err("memory_corruption_check_size config string not provided\n");
		return -EINVAL;
	}
	char *end;
	unsigned size = static_cast<unsigned>(memparse(arg, &end));
	if (*end == '\0')
		corruption_check_size = size;
	return (size == corruption_check_size) ? 0 : -EINVAL;
}
early_param("memory_corruption_check_size", set_corruption_check_size);

// INTERIM (docs/interim.md): scan areas are chosen from the early
// allocator's free ranges, which arrive with memblock (issue 20); until
// then an enabled check finds no area and reports nothing.
void __init setup_bios_corruption_check(void)
{
	if (memory_corruption_check == -1)
		memory_corruption_check = 0;
	if (corruption_check_size == 0)
		memory_corruption_check = 0;
	if (!memory_corruption_check)
		return;
	(void)corruption_check_period;
}
