# Processor set-up at boot: the mitigation lines by vendor and options, the
# idle routine by vendor, and the MTRR state QEMU's firmware leaves.

set(VAZAR_CPU "max,vendor=GenuineVazar")

korva_system_test(cpu.mitigations_vazar --cpu ${VAZAR_CPU}
  --append "earlyprintk=serial"
  --expect "^Spectre V1 : Mitigation: usercopy/swapgs barriers and __user pointer sanitization$"
  --expect "^Spectre V2 : Mitigation: Full generic retpoline$"
  --expect "^Spectre V2 : Spectre v2 / SpectreRSB mitigation: Filling RSB on context switch$"
  --expect "^process: using mwait in idle threads$"
  --forbid "LFENCE not serializing")

# QEMU's AMD model without the DE_CFG register: LFENCE is not known to be
# serialising, so the AMD retpoline falls back to the generic one; no MWAIT
# idle on AMD.
korva_system_test(cpu.mitigations_epyc --cpu EPYC
  --append "earlyprintk=serial"
  --expect "^Spectre V2 : Spectre mitigation: LFENCE not serializing, switching to generic retpoline$"
  --expect "^Spectre V2 : Mitigation: Full generic retpoline$"
  --expect "^Speculative Store Bypass: Mitigation: Speculative Store Bypass disabled via prctl and seccomp$"
  --forbid "using mwait")

korva_system_test(cpu.spectre_v2_off --cpu ${VAZAR_CPU}
  --append "earlyprintk=serial spectre_v2=off"
  --expect "^Spectre V1 : Mitigation"
  --forbid "Spectre V2 : ")

korva_system_test(cpu.nospectre_v2 --cpu ${VAZAR_CPU}
  --append "earlyprintk=serial nospectre_v2"
  --forbid "Spectre V2 : ")

korva_system_test(cpu.spectre_v2_unknown --cpu ${VAZAR_CPU}
  --append "earlyprintk=serial spectre_v2=bogus"
  --expect "^Spectre V2 : unknown option \\(bogus\\)\\. Switching to AUTO select$"
  --expect "^Spectre V2 : Mitigation: Full generic retpoline$")

korva_system_test(cpu.retpoline_amd_on_vazar --cpu ${VAZAR_CPU}
  --append "earlyprintk=serial spectre_v2=retpoline,amd"
  --expect "^Spectre V2 : retpoline,amd selected but CPU is not AMD\\. Switching to AUTO select$"
  --expect "^Spectre V2 : Mitigation: Full generic retpoline$")

# Store bypass still reports the state of an affected processor.
korva_system_test(cpu.mitigations_off --cpu ${VAZAR_CPU}
  --append "earlyprintk=serial mitigations=off"
  --expect "^Speculative Store Bypass: Vulnerable$"
  --forbid "Spectre V1 : |Spectre V2 : |MDS: |TAA: ")

korva_system_test(cpu.mitigations_unsupported --cpu ${VAZAR_CPU}
  --append "earlyprintk=serial mitigations=on"
  --expect "^Unsupported mitigations=on, system may still be vulnerable$"
  --expect "^Spectre V2 : Mitigation: Full generic retpoline$")

korva_system_test(cpu.nosmt --cpu ${VAZAR_CPU}
  --append "earlyprintk=serial nosmt"
  --expect "^SMT: disabled$")

korva_system_test(cpu.nosmt_force --cpu ${VAZAR_CPU}
  --append "earlyprintk=serial nosmt=force"
  --expect "^SMT: Force disabled$")

# The firmware leaves write-back as the default with the 2-4 GiB hole
# uncachable; the fixed ranges describe the legacy area.
korva_system_test(cpu.mtrr_state
  --append "earlyprintk=serial ignore_loglevel"
  --expect "^MTRR default type: write-back$"
  --expect "^MTRR fixed ranges enabled:$"
  --expect "^  A0000-BFFFF uncachable$"
  --expect "^MTRR variable ranges enabled:$"
  --expect "^  0 base 0080000000 mask FF80000000 uncachable$"
  --expect "^x86/PAT: Configuration \\[0-7\\]: WB  WC  UC- UC  WB  WP  UC- WT"
  --forbid "^mtrr: Disabled$")

# Without the attribute table the translation tables follow the register as
# the firmware left it: PWT alone is write-through.
korva_system_test(cpu.nopat
  --append "earlyprintk=serial nopat"
  --expect "^x86/PAT: PAT support disabled.$"
  --expect "^x86/PAT: Configuration \\[0-7\\]: WB  WT  UC- UC  WB  WT  UC- UC")

# Machine quirks from the firmware's DMI strings pick the restart method,
# unless "reboot=" chose one.
set(OPTIPLEX_SMBIOS --qemu=-smbios "--qemu=type=1,manufacturer=Dell Inc.,product=OptiPlex 745")
korva_system_test(reboot.dmi_quirk ${OPTIPLEX_SMBIOS}
  --append "earlyprintk=serial"
  --expect "^reboot: Dell OptiPlex 745 series board detected. Selecting BIOS-method for reboots.$")
korva_system_test(reboot.dmi_quirk_pci --qemu=-smbios "--qemu=type=1,manufacturer=Apple Inc.,product=MacBookPro5"
  --append "earlyprintk=serial"
  --expect "^reboot: Apple MacBookPro5 series board detected. Selecting PCI-method for reboots.$")
korva_system_test(reboot.dmi_quirk_overridden ${OPTIPLEX_SMBIOS}
  --append "earlyprintk=serial reboot=k"
  --expect "reboot=k"
  --forbid "series board detected")
korva_system_test(reboot.no_dmi_quirk
  --append "earlyprintk=serial"
  --forbid "series board detected")
# A board whose firmware uses port 0x80 moves the I/O delay to 0xed.
korva_system_test(io_delay.dmi_board --qemu=-smbios --qemu=type=2,manufacturer=Quanta,product=30B9
  --append "earlyprintk=serial"
  --expect "^HP Pavilion dv9000z: using 0xed I/O delay port$")
