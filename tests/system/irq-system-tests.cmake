# Interrupt controllers, ACPI tables and processor vendors on real machines.
# Included from system-tests.cmake (korva_system_test is defined there).

foreach(machine pc q35)
  korva_system_test(irq.${machine}.symmetric_io --qemu=-machine --qemu=${machine}
    --append "earlyprintk=serial"
    --expect "^ACPI: PM-Timer IO Port: 0x608$"
    --expect "^IOAPIC\\[0\\]: apic_id 0, version 32, address 0xfec00000, GSI 0-23$"
    --expect "^Using ACPI \\(MADT\\) for SMP configuration information$"
    --expect "^ACPI: HPET id: 0x8086a201 base: 0xfed00000$"
    --expect "^APIC: Switch to symmetric I/O mode setup$"
    --forbid "unknown, using generic init")
  # Without ACPI's interrupt routing nothing describes the APIC set-up (there
  # is no MP-table reader): the machine stays with the 8259.
  korva_system_test(irq.${machine}.acpi_off --qemu=-machine --qemu=${machine}
    --append "earlyprintk=serial acpi=off"
    --expect "^MPS support code is not built-in.$"
    --expect "^APIC: Keep in PIC mode\\(8259\\)$"
    --forbid "IOAPIC\\[" --forbid "Using ACPI")
endforeach()

korva_system_test(irq.nolapic --append "earlyprintk=serial nolapic"
  --expect "^APIC disabled via kernel command line$"
  --expect "^APIC: Keep in PIC mode\\(8259\\)$")
korva_system_test(irq.noapic --append "earlyprintk=serial noapic"
  --expect "^ACPI: Skipping IOAPIC probe due to 'noapic' option.$"
  --expect "^Using ACPI for processor \\(LAPIC\\) configuration information$"
  --forbid "IOAPIC\\[")
korva_system_test(irq.apic_debug --append "earlyprintk=serial apic=debug"
  --expect "ExtINT on CPU#0$")
korva_system_test(irq.hpet_disable --append "earlyprintk=serial hpet=disable"
  --expect "^ACPI: HPET id: 0x8086a201 base: 0xfed00000$")

# Vendors: the three known ones and a made-up string, reported once.
korva_system_test(cpu.vendor_vazar --cpu "max,vendor=GenuineVazar" --append "earlyprintk=serial"
  --expect ${BANNER} --forbid "unknown, using generic init")
korva_system_test(cpu.vendor_amd --cpu EPYC --append "earlyprintk=serial"
  --expect ${BANNER} --forbid "unknown, using generic init")
korva_system_test(cpu.vendor_unknown --cpu "max,vendor=KorvaTestCPU" --append "earlyprintk=serial"
  --expect "^CPU: vendor_id 'KorvaTestCPU' unknown, using generic init.$"
  --expect "^CPU: Your system may be unstable.$")

# The controller dump at the end of start-up: the 8259 pair fully masked
# under the I/O APIC with QEMU's level-triggered lines 10 and 11, and the
# boot CPU's local APIC (version 0x14, five LVT entries).
korva_system_test(irq.controller_dump --append "earlyprintk=serial apic=debug loglevel=8"
  --expect "^printing PIC contents$"
  --expect "^\\.\\.\\. PIC  IMR: ffff$"
  --expect "^\\.\\.\\. PIC ELCR: 0c00$"
  --expect "^printing local APIC contents on CPU#0/0:$"
  --expect "^\\.\\.\\. APIC VERSION: 00050014$"
  --expect "^\\.\\.\\. APIC SPIV: 000001ff$")
# Without a raised APIC verbosity nothing is dumped, whatever show_lapic says.
korva_system_test(irq.controller_dump_quiet --append "earlyprintk=serial loglevel=8 show_lapic=all"
  --expect ${BANNER} --forbid "printing PIC contents" --forbid "local APIC contents")
# The IO-APIC part of the controller dump: the timer's pin carries a vector
# from the matrix and the legacy interrupts are listed with their pins. The
# pin is taken untested: the boot's test of it waits a fixed number of
# cycles, which a loaded host can overrun.
foreach(machine pc q35)
  korva_system_test(irq.${machine}.ioapic_dump --qemu=-machine --qemu=${machine}
    --append "earlyprintk=serial apic=debug loglevel=8 no_timer_check"
    --expect "^IO APIC #0\\.\\.\\.\\.\\.\\.$"
    --expect "^\\.\\.\\.\\.\\.\\.\\.     : IO APIC version: 20$"
    --expect "^ pin02, enabled , edge , high, V\\([2-9A-E][0-9A-F]\\), IRR\\(0\\), S\\(0\\), logical , D\\(01\\), M\\(0\\)$"
    --expect "^IRQ0 -> 0:2$"
    --expect "^IRQ8 -> 0:8$"
    --expect "^\\.+ done\\.$")
endforeach()

# More than 8 CPUs: physical destinations, every CPU up, as many as QEMU's
# monitor lists.
foreach(machine pc q35)
  foreach(smp 12 16)
    korva_system_test(irq.${machine}.smp${smp}_physflat --qemu=-machine --qemu=${machine} --smp ${smp}
      --cpu qemu64 --append "earlyprintk=serial"
      --expect "^Switched APIC routing to physical flat\\.$"
      --monitor "^Korva version=>info cpus"
      --compare-count "^smp: Brought up [0-9]+ nodes?, ([0-9]+) CPUs?$==^[ *] CPU #[0-9]+:")
  endforeach()
endforeach()
korva_system_test(irq.disableapic --append "earlyprintk=serial disableapic"
  --expect "^APIC disabled via kernel command line$"
  --expect "^APIC: Keep in PIC mode\\(8259\\)$")
korva_system_test(irq.apic_bogus --append "earlyprintk=serial apic=bogus"
  --expect "^APIC Verbosity level bogus not recognised use apic=verbose or apic=debug$"
  --expect "^Malformed early option 'apic'$"
  --expect "^APIC: Switch to symmetric I/O mode setup$")
korva_system_test(irq.nox2apic --cpu max --smp 2 --append "earlyprintk=serial nox2apic"
  --expect "^APIC: Switch to symmetric I/O mode setup$" --forbid "x2apic (enabled|disabled)" --forbid "Switched APIC routing")
