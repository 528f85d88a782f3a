#pragma once
// Windowed running minimum and maximum with three samples of state: the
// best, second best and third best values from successive sub-windows.
// Time stamps are compared by 32-bit differences and may wrap.
#include <korva/types.h>

struct minmax_sample {
	u32 t;
	u32 v;
};
struct minmax {
	minmax_sample s[3];
};

inline u32 minmax_get(const minmax *m) { return m->s[0].v; }
inline u32 minmax_reset(minmax *m, u32 t, u32 meas)
{
	minmax_sample val = {t, meas};
	m->s[2] = m->s[1] = m->s[0] = val;
	return m->s[0].v;
}
u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas);
