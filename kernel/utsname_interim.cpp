// INTERIM (docs/interim.md): the initial UTS namespace, shared by every
// task, until UTS namespaces exist.
#include <korva/init.h>
#include <korva/string.h>
#include <korva/utsname.h>
#include <korva/version.h>

uts_namespace init_uts_ns = {ATOMIC_INIT(2), {"Korva", "", "", "", "x86_64", "(none)"}};
DEFINE_RWLOCK(uts_sem);

new_utsname *utsname(void) { return &init_uts_ns.name; }

// The release and version strings come from the build.
static int __init uts_strings_init(void)
{
	strscpy(init_uts_ns.name.release, korva_release, sizeof(init_uts_ns.name.release));
	strscpy(init_uts_ns.name.version, korva_version, sizeof(init_uts_ns.name.version));
	return 0;
}
early_initcall(uts_strings_init);
