#pragma once
// The system's name record as uname reports it, per UTS namespace.
#include <korva/atomic.h>
#include <korva/rwlock.h>

constexpr int __NEW_UTS_LEN = 64;
struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};

// INTERIM (docs/interim.md): only the initial UTS namespace exists.
struct uts_namespace {
	atomic_t count;
	new_utsname name;
};
extern uts_namespace init_uts_ns;
// Orders name changes against readers.
extern rwlock_t uts_sem;
new_utsname *utsname(void);
void uts_init(void);
