// The Tessel guest's copy of the kernel log into the hypervisor's log,
// through a model of the message channel (needs the kernel's log).
#include <asm/guest_platform.h>
#include <korva/ktest.h>
#include <korva/printk.h>
#include <korva/string.h>

namespace {

struct channel_model {
	bool hb_offered;
	int opens, closes, sends;
	char last[1100];
};
channel_model cm;

void channel_fake(tessel_regs *r, const void *hb)
{
	if (hb) {
		cm.sends++;
		u32 n = r->ecx < sizeof(cm.last) - 1 ? r->ecx : static_cast<u32>(sizeof(cm.last) - 1);
		memcpy(cm.last, hb, n);
		cm.last[n] = 0;
		r->ebx = 1u << 16;
		return;
	}
	switch (r->ecx) {
	case 0x1e:
		cm.opens++;
		r->ecx = 1u << 16;
		r->edx = 0x00070000;
		break;
	case 0x1001e:
		r->ecx = cm.hb_offered ? 0x810000 : 0x10000;
		break;
	case 0x6001e:
		cm.closes++;
		r->ecx = 1u << 16;
		break;
	}
}

} // namespace

KTEST(guest_log, tessel_log_channel)
{
	void (*saved)(tessel_regs *, const void *) = tessel_backdoor;
	tessel_backdoor = channel_fake;
	memset(&cm, 0, sizeof(cm));
	cm.hb_offered = true;
	printk(KERN_INFO "tessel log copy marker\n");
	kmsg_dumper d = {};
	d.active = true; // as during a dump
	// The last line copied is the newest one: the marker.
	// The dumper reads from the start of the log; every line uses a channel.
	kmsg_dump_rewind(&d);
	kmsg_dumper_tessel_log(&d, KMSG_DUMP_PANIC);
	KEXPECT_GT(cm.sends, 0);
	KEXPECT_EQ(cm.opens, cm.sends);
	KEXPECT_EQ(cm.closes, cm.sends);
	KEXPECT_EQ(memcmp(cm.last, "log ", 4), 0);
	KEXPECT_TRUE(strstr(cm.last, "tessel log copy marker\n") != nullptr);
	// Without the high-bandwidth transfer the first send fails and the dump
	// stops: one channel opened, none closed.
	memset(&cm, 0, sizeof(cm));
	kmsg_dump_rewind(&d);
	kmsg_dumper_tessel_log(&d, KMSG_DUMP_PANIC);
	KEXPECT_EQ(cm.opens, 1);
	KEXPECT_EQ(cm.closes, 0);
	KEXPECT_EQ(cm.sends, 0);
	tessel_backdoor = saved;
}
