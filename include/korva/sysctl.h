#pragma once
// Sysctl rows and the generic handlers that convert a tunable between its
// value in memory and its text form.
#include <korva/types.h>
#include <korva/user_ptr.h>

struct ctl_table;
typedef int proc_handler(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
			 loff_t *ppos);

struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	unsigned short mode;
	ctl_table *child;
	::proc_handler *proc_handler;
	void *poll;
	void *extra1;
	void *extra2;
};

// -1: writes at a nonzero position act as at 0; 0: the same with a warning;
// 1: they are ignored (strings append).
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_douintvec;
proc_handler proc_douintvec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
// data points to the bitmap pointer; maxlen is the number of bits.
proc_handler proc_do_large_bitmap;
