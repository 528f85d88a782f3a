# The clocks at boot: the TSC taken over from the jiffies clocksource, the
# boot options that refuse it or name another clocksource.

korva_system_test(time.tsc_early_selected
  --append "earlyprintk=serial console=ttyS0"
  --expect "clocksource: tsc-early: mask: 0xffffffffffffffff"
  --expect "clocksource: Switched to clocksource tsc-early$"
  --forbid "CE: Reprogramming failure")

korva_system_test(time.notsc
  --append "earlyprintk=serial console=ttyS0 notsc"
  --expect "tsc: Marking TSC unstable due to boot parameter notsc$"
  --expect "clocksource: Switched to clocksource hpet$"
  --forbid "Switched to clocksource tsc")

# Without the HPET the PM timer is the best clock left, and the PIT ticks.
korva_system_test(time.notsc_nohpet
  --append "earlyprintk=serial console=ttyS0 notsc hpet=disable"
  --expect "clocksource: Switched to clocksource acpi_pm$"
  --forbid "Switched to clocksource (tsc|hpet)" --forbid "clocksource: hpet:")
korva_system_test(time.nohpet
  --append "earlyprintk=serial console=ttyS0 nohpet"
  --expect "clocksource: Switched to clocksource tsc-early$"
  --forbid "clocksource: hpet:")

# The HPET registered with its 32-bit mask on both machines.
foreach(machine pc q35)
  korva_system_test(time.hpet_${machine} --qemu=-machine --qemu=${machine}
    --append "earlyprintk=serial console=ttyS0 clocksource=hpet"
    --expect "clocksource: hpet: mask: 0xffffffff "
    --expect "clocksource: Switched to clocksource hpet$"
    --forbid "HPET disabled" --forbid "CE: Reprogramming failure")
endforeach()

foreach(cs acpi_pm refined-jiffies)
  korva_system_test(time.clocksource_${cs}
    --append "earlyprintk=serial console=ttyS0 clocksource=${cs}"
    --expect "clocksource: Switched to clocksource ${cs}$")
endforeach()
