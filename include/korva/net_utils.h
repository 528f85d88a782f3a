#pragma once
// Parsing of colon-separated hardware addresses.
#include <korva/types.h>

constexpr int ETH_ALEN = 6;

bool mac_pton(const char *s, u8 *mac);
