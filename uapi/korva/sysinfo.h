#pragma once
// The record sysinfo(2) fills: memory figures in units of mem_unit bytes.

struct sysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;
	char _f[20 - 2 * sizeof(long) - sizeof(int)];
};
static_assert(sizeof(sysinfo) == 112 && __builtin_offsetof(sysinfo, totalram) == 32 &&
	      __builtin_offsetof(sysinfo, procs) == 80 && __builtin_offsetof(sysinfo, totalhigh) == 88 &&
	      __builtin_offsetof(sysinfo, mem_unit) == 104);
