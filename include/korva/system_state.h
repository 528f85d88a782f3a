#pragma once
// Where the system is in its life: start-up, running, or going down.

enum system_states : int {
	SYSTEM_BOOTING,
	SYSTEM_SCHEDULING,
	SYSTEM_RUNNING,
	SYSTEM_HALT,
	SYSTEM_POWER_OFF,
	SYSTEM_RESTART,
};
static_assert(SYSTEM_RESTART == 5);

extern system_states system_state;
