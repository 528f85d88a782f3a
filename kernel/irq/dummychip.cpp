// The two placeholder controllers: "none" for interrupts that have no
// controller yet and "dummy" for those that need no controller actions.
#include "internals.h"
#include <korva/ratelimit.h>

static void ack_bad(irq_data *data)
{
	static ratelimit_state rs = RATELIMIT_STATE_INIT(1250, 5);
	irq_desc *desc = irq_data_to_desc(data);
	if (__ratelimit(&rs))
		print_irq_desc(data->irq, desc);
	ack_bad_irq(data->irq);
}

static void noop(irq_data *) {}
static unsigned int noop_ret(irq_data *) { return 0; }

irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

irqreturn_t no_action(int, void *) { return IRQ_NONE; }
