// The HPET's boot options. "hpet=" takes words separated by commas, each
// matched by its prefix; other words are ignored and the option always
// counts as handled.
#include <asm/hpet.h>
#include <korva/init.h>
#include <korva/string.h>

bool boot_hpet_disable;
bool hpet_force_user;
bool hpet_verbose;

void hpet_parse_options(const char *str, hpet_options *opt)
{
	while (str && *str) {
		if (!strncmp("disable", str, 7))
			opt->disable = true;
		if (!strncmp("force", str, 5))
			opt->force = true;
		if (!strncmp("verbose", str, 7))
			opt->verbose = true;
		str = strchr(str, ',');
		if (str)
			str++;
	}
}

static int __init hpet_setup(char *str)
{
	hpet_options opt = {boot_hpet_disable, hpet_force_user, hpet_verbose};
	hpet_parse_options(str, &opt);
	boot_hpet_disable = opt.disable;
	hpet_force_user = opt.force;
	hpet_verbose = opt.verbose;
	return 0;
}
early_param("hpet", hpet_setup);

static int __init disable_hpet(char *)
{
	boot_hpet_disable = true;
	return 1;
}
__setup("nohpet", disable_hpet);
