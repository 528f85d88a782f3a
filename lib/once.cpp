// The slow path of run-once sites.
#include <korva/bug.h>
#include <korva/once.h>

bool __do_once_start(bool *done, unsigned long *flags)
{
	*flags = 0;
	return !*done;
}

void __do_once_done(bool *done, once_key *key, unsigned long *flags, module *mod)
{
	*done = true;
	BUG_ON(!key->enabled);
	WRITE_ONCE(key->enabled, false);
}
