#pragma once
// Soft-off through the ACPI PM1 control registers.
#include <korva/types.h>

constexpr u16 ACPI_SLP_EN = 1u << 13;
constexpr unsigned int ACPI_SLP_TYP_SHIFT = 10;

// Reads the \_S5 sleep types out of AML byte code; 0, or -1 when the
// package is missing or not in its simple form.
int acpi_find_s5_sleep_type(const u8 *aml, u32 len, u8 *typa, u8 *typb);
// Reset through the FADT's reset register, when it has one.
void acpi_reboot(void);
