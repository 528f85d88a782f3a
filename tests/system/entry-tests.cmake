# Whole-system tests of the processor-entry side: FPU set-up on processors
# with and without XSAVE, its command-line switches, on both machine types.

foreach(machine pc q35)
  korva_system_test(fpu.fxsave_only_${machine} --cpu qemu64 --qemu=-machine --qemu=${machine}
    --append "earlyprintk=serial"
    --expect "^x86/fpu: x87 FPU will use FXSAVE$"
    --forbid "Supporting XSAVE")
  korva_system_test(fpu.xsave_${machine} --cpu max --qemu=-machine --qemu=${machine}
    --append "earlyprintk=serial"
    --expect "^x86/fpu: Supporting XSAVE feature 0x001: 'x87 floating point registers'$"
    --expect "^x86/fpu: Supporting XSAVE feature 0x004: 'AVX registers'$"
    --expect "^x86/fpu: Supporting XSAVE feature 0x200: 'Protection Keys User registers'$"
    --expect "^x86/fpu: xstate_offset\\[2\\]:  576, xstate_sizes\\[2\\]:  256$"
    --expect "^x86/fpu: Enabled xstate features 0x[0-9a-f]+, context size is [0-9]+ bytes, using '(standard|compacted)' format\\.$")
endforeach()

korva_system_test(fpu.noxsave --cpu max --append "earlyprintk=serial noxsave"
  --expect "^x86/fpu: x87 FPU will use FXSAVE$" --forbid "Supporting XSAVE")

# "avx" (4*32+28) cleared: no AVX component. Numbers of 608 and above are
# skipped, and the list goes on after them.
korva_system_test(fpu.clearcpuid --cpu max --append "earlyprintk=serial clearcpuid=700,156"
  --expect "^Clearing CPUID bits: avx$"
  --expect "^x86/fpu: Supporting XSAVE feature 0x002: 'SSE registers'$"
  --forbid "'AVX registers'")
