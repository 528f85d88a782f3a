#pragma once
// Simple work: callbacks run one at a time by one shared kernel thread,
// "kswork", queued from any context (a raw lock guards the queue). For
// code that must defer work out of contexts where a sleeping lock cannot
// be taken. Users hold a reference (swork_get) while they may queue.
#include <korva/list.h>

struct swork_event {
	list_head item;
	unsigned long flags; // bit SWORK_EVENT_PENDING: queued, not started
	void (*func)(swork_event *event);
};

constexpr unsigned long SWORK_EVENT_PENDING = 1;

inline void INIT_SWORK(swork_event *event, void (*func)(swork_event *))
{
	INIT_LIST_HEAD(&event->item);
	event->flags = 0;
	event->func = func;
}

int swork_get(void);
void swork_put(void);
bool swork_queue(swork_event *event);
