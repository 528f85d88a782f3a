#pragma once
// INTERIM (docs/interim.md): the processor capabilities the FPU, patching
// and entry code test, read straight from CPUID, until CPU identification keeps the boot
// processor's capability words. Numbers are word * 32 + bit as there.
#include <korva/types.h>

namespace fpucap {
constexpr unsigned FPU = 0 * 32 + 0;
constexpr unsigned FXSR = 0 * 32 + 24;
constexpr unsigned XMM = 0 * 32 + 25;
constexpr unsigned XMM2 = 0 * 32 + 26;
constexpr unsigned FXSR_OPT = 1 * 32 + 25;
constexpr unsigned XSAVE = 4 * 32 + 26;
constexpr unsigned OSXSAVE = 4 * 32 + 27;
constexpr unsigned AVX = 4 * 32 + 28;
constexpr unsigned AVX2 = 9 * 32 + 5;
constexpr unsigned MPX = 9 * 32 + 14;
constexpr unsigned AVX512F = 9 * 32 + 16;
constexpr unsigned VAZAR_PT = 9 * 32 + 25;
constexpr unsigned XSAVEOPT = 10 * 32 + 0;
constexpr unsigned XSAVEC = 10 * 32 + 1;
constexpr unsigned XSAVES = 10 * 32 + 3;
constexpr unsigned PKU = 16 * 32 + 3;
constexpr unsigned OSPKE = 16 * 32 + 4;
constexpr unsigned ALWAYS = 3 * 32 + 21;
constexpr unsigned UP = 3 * 32 + 9;
constexpr unsigned NX = 1 * 32 + 20;
constexpr unsigned NCAPINTS = 19;
constexpr unsigned NBUGINTS = 1;
} // namespace fpucap

void fpu_caps_read_interim(void);
// Any capability or bug bit, word * 32 + bit.
bool interim_cpu_has(unsigned bit);
void interim_set_cpu_cap(unsigned bit);
bool fpu_cpu_has(unsigned bit);
// Clears the capability and those that depend on it.
void fpu_clear_cpu_cap(unsigned bit);
const char *fpu_cap_name(unsigned bit);
