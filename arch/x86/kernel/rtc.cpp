// The battery-backed CMOS clock: register access through ports 0x70/0x71
// and the persistent clock that timekeeping starts from.
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <korva/acpi.h>
#include <korva/bcd.h>
#include <korva/bug.h>
#include <korva/spinlock.h>
#include <korva/time64.h>
#include <korva/timekeeping.h>

DEFINE_SPINLOCK(rtc_lock);

constexpr unsigned char RTC_SECONDS = 0x00;
constexpr unsigned char RTC_MINUTES = 0x02;
constexpr unsigned char RTC_HOURS = 0x04;
constexpr unsigned char RTC_DAY_OF_MONTH = 0x07;
constexpr unsigned char RTC_MONTH = 0x08;
constexpr unsigned char RTC_YEAR = 0x09;
constexpr unsigned char RTC_FREQ_SELECT = 0x0a;
constexpr unsigned char RTC_CONTROL = 0x0b;
constexpr unsigned char RTC_UIP = 0x80;
constexpr unsigned char RTC_DM_BINARY = 0x04;

unsigned char rtc_cmos_read(unsigned char addr)
{
	outb(addr, 0x70);
	return inb(0x71);
}

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	outb(addr, 0x70);
	outb(val, 0x71);
}

void mach_get_cmos_time(timespec64 *now)
{
	unsigned int century = 0;
	spin_lock(&rtc_lock);
	while (rtc_cmos_read(RTC_FREQ_SELECT) & RTC_UIP)
		cpu_relax();
	unsigned int sec = rtc_cmos_read(RTC_SECONDS);
	unsigned int min = rtc_cmos_read(RTC_MINUTES);
	unsigned int hour = rtc_cmos_read(RTC_HOURS);
	unsigned int day = rtc_cmos_read(RTC_DAY_OF_MONTH);
	unsigned int mon = rtc_cmos_read(RTC_MONTH);
	unsigned int year = rtc_cmos_read(RTC_YEAR);
	// The century register exists only from FADT revision 3 on.
	if (acpi_gbl_FADT.header.revision >= 3 && acpi_gbl_FADT.century)
		century = rtc_cmos_read(acpi_gbl_FADT.century);
	unsigned char status = rtc_cmos_read(RTC_CONTROL);
	WARN_ON_ONCE(status & RTC_DM_BINARY);
	spin_unlock(&rtc_lock);
	sec = bcd2bin(static_cast<u8>(sec));
	min = bcd2bin(static_cast<u8>(min));
	hour = bcd2bin(static_cast<u8>(hour));
	day = bcd2bin(static_cast<u8>(day));
	mon = bcd2bin(static_cast<u8>(mon));
	year = bcd2bin(static_cast<u8>(year));
	if (century)
		year += bcd2bin(static_cast<u8>(century)) * 100;
	else
		year += 2000;
	now->tv_sec = mktime64(year, mon, day, hour, min, sec);
	now->tv_nsec = 0;
}

void read_persistent_clock64(timespec64 *ts) { x86_platform.get_wallclock(ts); }
