#pragma once
// Clocks, as far as the printf conversion %pC names them.
//
// INTERIM (docs/interim.md): a stand-in until the clock framework exists.
struct clk {
	const char *name;
};

inline const char *__clk_get_name(const clk *c) { return c ? c->name : nullptr; }
