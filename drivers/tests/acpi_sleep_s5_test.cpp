// The \_S5 sleep types read straight from AML bytes: the simple integer
// forms, a root-prefixed name, and byte code that only mentions the name or
// breaks off.
#include <korva/acpi_sleep.h>
#include <korva/ktest.h>

KTEST(acpi_sleep_s5, package_forms)
{
	struct {
		const char *what;
		u8 aml[24];
		u32 len;
		int result;
		u8 typa, typb;
	} cases[] = {
		{"zeros", {0x08, '_', 'S', '5', '_', 0x12, 0x06, 0x04, 0x00, 0x00, 0x00, 0x00}, 12, 0, 0, 0},
		{"byte constants", {0x08, '_', 'S', '5', '_', 0x12, 0x08, 0x04, 0x0a, 0x07, 0x0a, 0x05, 0x00, 0x00}, 14, 0, 7, 5},
		{"root prefix, one element",
		 {0x10, 0x08, '\\', '_', 'S', '5', '_', 0x12, 0x04, 0x01, 0x01}, 11, 0, 1, 0},
		{"after a reference to the name",
		 {0x70, '_', 'S', '5', '_', 0x60, 0x08, '_', 'S', '5', '_', 0x12, 0x05, 0x02, 0x01, 0x0a, 0x03}, 17, 0, 1, 3},
		{"two-byte package length",
		 {0x08, '_', 'S', '5', '_', 0x12, 0x40, 0x00, 0x02, 0x0a, 0x06, 0x00}, 12, 0, 6, 0},
		{"no such name", {0x08, '_', 'S', '4', '_', 0x12, 0x06, 0x04, 0x00, 0x00, 0x00, 0x00}, 12, -1, 0, 0},
		{"not a package", {0x08, '_', 'S', '5', '_', 0x0a, 0x05}, 7, -1, 0, 0},
		{"element not an integer", {0x08, '_', 'S', '5', '_', 0x12, 0x06, 0x02, 0x0d, 'x', 0x00}, 11, -1, 0, 0},
		{"cut short", {0x08, '_', 'S', '5', '_', 0x12, 0x08, 0x04, 0x0a}, 9, -1, 0, 0},
	};
	for (auto &c : cases) {
		u8 a = 0xee, b = 0xee;
		int r = acpi_find_s5_sleep_type(c.aml, c.len, &a, &b);
		KEXPECT_EQ(r, c.result);
		if (r == 0 && c.result == 0) {
			KEXPECT_EQ(a, c.typa);
			KEXPECT_EQ(b, c.typb);
		}
		if (r != c.result)
			ktest_printf("KTEST: info case %s\n", c.what);
	}
}
