// INTERIM (docs/interim.md): trace points that accept probes and call them,
// without events, buffers or RCU-protected probe arrays; the tracing
// subsystem replaces this file.
#include <korva/errno.h>
#include <korva/tracepoint.h>

int tracepoint_probe_register(tracepoint *tp, void *probe, void *data)
{
	for (tracepoint_func &f : tp->funcs) {
		if (f.func == probe && f.data == data)
			return -EEXIST;
		if (!f.func) {
			f.data = data;
			f.func = probe;
			return 0;
		}
	}
	return -ENOSPC;
}

int tracepoint_probe_unregister(tracepoint *tp, void *probe, void *data)
{
	for (int i = 0; i < TRACEPOINT_MAX_PROBES; i++) {
		if (tp->funcs[i].func != probe || tp->funcs[i].data != data)
			continue;
		for (; i + 1 < TRACEPOINT_MAX_PROBES; i++)
			tp->funcs[i] = tp->funcs[i + 1];
		tp->funcs[TRACEPOINT_MAX_PROBES - 1] = {};
		return 0;
	}
	return -ENOENT;
}
