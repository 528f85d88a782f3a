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
  --expect "clocksource: Switched to clocksource acpi_pm$"
  --forbid "Switched to clocksource tsc")

foreach(cs acpi_pm refined-jiffies)
  korva_system_test(time.clocksource_${cs}
    --append "earlyprintk=serial console=ttyS0 clocksource=${cs}"
    --expect "clocksource: Switched to clocksource ${cs}$")
endforeach()
