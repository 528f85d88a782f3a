#pragma once
// Trace points: named places in the code where registered probes run.
#include <korva/types.h>

struct tracepoint_func {
	void *func;
	void *data;
};

constexpr int TRACEPOINT_MAX_PROBES = 4;

struct tracepoint {
	const char *name;
	tracepoint_func funcs[TRACEPOINT_MAX_PROBES];
};

// Attaches probe (called as probe(data, args...)); 0, -EEXIST for a probe
// already attached with the same data, -ENOSPC when the point is full.
int tracepoint_probe_register(tracepoint *tp, void *probe, void *data);
int tracepoint_probe_unregister(tracepoint *tp, void *probe, void *data);

// Runs every probe of tp with the given arguments.
template <typename... Args> inline void trace_call_probes(const tracepoint &tp, Args... args)
{
	for (const tracepoint_func &f : tp.funcs) {
		if (!f.func)
			break;
		reinterpret_cast<void (*)(void *, Args...)>(f.func)(f.data, args...);
	}
}
